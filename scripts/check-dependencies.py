#!/usr/bin/env python3
"""Checks the rule of which folder of src/ may use which.

Every #include "<folder>/..." of a source file and every fotaro_<folder>
library a folder's CMakeLists.txt links must be allowed below. Prints each
crossing and exits 1 when there is one.
    scripts/check-dependencies.py [source root, default: the checkout]
"""
import pathlib
import re
import sys

SUBSYSTEM_BASE = {"core", "platform"}
# What each folder may use besides itself. app wires everything; nothing uses app.
ALLOWED = {
    "platform": set(),
    "core": {"platform"},
    # The float TFLite runtime: a library of core's rank that the face tools run on.
    "tflite": {"core"},
    "color_adjustment": SUBSYSTEM_BASE | {"tflite"},
    "generation": SUBSYSTEM_BASE,
    "settings": SUBSYSTEM_BASE,
    "layout": SUBSYSTEM_BASE,
    # The sheets printing prints and their paper vocabulary; the compliance
    # check's colour texts.
    "printing": SUBSYSTEM_BASE | {"layout"},
    "compliance": SUBSYSTEM_BASE | {"layout"},
    # The local ID photo runs the segmentation model and draws layout's backgrounds.
    "local_id_photo": SUBSYSTEM_BASE | {"tflite", "layout"},
    "output": SUBSYSTEM_BASE,
    "external_editor": SUBSYSTEM_BASE,
    "update": SUBSYSTEM_BASE,
    "app": None,  # anything
}
# Include roots that are not folders of src/: the tests' shared helpers.
TEST_ROOTS = {"support", "desktop"}
# Library names of folders whose target is named otherwise.
LIBRARY_FOLDERS = {"fotaro_core_base": "core", "fotaro_updater_core": "update"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)
LIBRARY = re.compile(r"\bfotaro_([a-z_]+?)(?:_tests)?\b")


def folder_of_library(name, folders):
    if "fotaro_" + name in LIBRARY_FOLDERS:
        return LIBRARY_FOLDERS["fotaro_" + name]
    return name if name in folders else None


def crossings(src):
    folders = {path.name for path in src.iterdir() if path.is_dir()}
    found = []
    for folder in sorted(folders):
        if folder not in ALLOWED:
            found.append(f"src/{folder}/: a folder the rule does not name")
            continue
        allowed = ALLOWED[folder]
        if allowed is None:
            continue
        for path in sorted((src / folder).rglob("*")):
            if path.suffix not in {".h", ".cpp"}:
                continue
            for used in INCLUDE.findall(path.read_text(encoding="utf-8")):
                if used == folder or used in allowed:
                    continue
                if used in TEST_ROOTS and path.name.endswith("_test.cpp"):
                    continue
                found.append(f"{path.relative_to(src.parent)}: includes {used}/")
        for cmake in sorted((src / folder).rglob("CMakeLists.txt")):
            for name in LIBRARY.findall(cmake.read_text(encoding="utf-8")):
                used = folder_of_library(name, folders)
                if used is None or used == folder or used in allowed:
                    continue
                found.append(f"{cmake.relative_to(src.parent)}: links fotaro_{name}")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    found = crossings(root / "src")
    for line in found:
        print(f"dependency rule: {line}")
    if found:
        print(f"dependency rule: {len(found)} crossing(s); see the rule in README.md")
        return 1
    print("dependency rule: holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
