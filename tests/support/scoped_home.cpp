#include "support/scoped_home.h"

#include "core/storage.h"

#include <cstdlib>

namespace fotaro::testing {
namespace {
const char* const VARIABLES[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPDATA"};
}

ScopedHome::ScopedHome() {
    for (const char* name : VARIABLES) {
        const char* value = std::getenv(name);
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        ::unsetenv(name);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    initialise_storage();
}

ScopedHome::~ScopedHome() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

}  // namespace fotaro::testing
