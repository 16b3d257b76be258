#pragma once
// The local ID photo from a decoded photo: faces checked, the person cut out
// and laid on the chosen background, the result cropped to a document.
#include "local_id_photo/person_matte.h"

#include <nlohmann/json.hpp>
#include <vips/vips8>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace fotaro::local_id_photo {

// The photo cut to a document: the image at the document's pixel size and the
// dots per inch it is meant to be printed at.
struct DocumentPhoto {
    vips::VImage image;
    double dpi = 300;
};

// The document to crop to: one of the compliance table by id, or, with an
// empty id, a photo of width_mm x height_mm. Printed at dpi.
struct DocumentChoice {
    std::string id;
    double width_mm = 0;
    double height_mm = 0;
    double dpi = 300;
};

// What the program wires in from the face and document subsystems. Each is
// called on request threads, possibly at once.
struct Services {
    // The faces on an 8-bit sRGB photo: empty when there is exactly one, else
    // the user-facing reason (no face, several faces).
    std::function<std::string(const vips::VImage& rgb)> face_problem;
    // The composed photo cropped round its head by the document's rules and
    // resampled to its size; throws InvalidValue (user-facing) for an unknown
    // document or a photo that leaves no room for the crop.
    std::function<DocumentPhoto(const vips::VImage& rgb, const DocumentChoice& document)> document_crop;
    // Adds a finished result to the history; the entry is complete.
    std::function<void(const nlohmann::json& entry)> record_history;
    // The segmentation model's file, loaded on first use.
    std::filesystem::path model_path;
};

struct BackgroundChoice {
    std::string mode = "solid";  // solid, updown or center
    std::string colour = "#438EDB";
    std::string colour2;                                // a gradient's second colour; empty fades to white
    std::array<std::uint8_t, 3> rgb{0x43, 0x8E, 0xDB};  // colour's channels
};

// An accepted photo's bytes decoded upright (EXIF orientation applied), as
// 8-bit sRGB of three bands with alpha flattened on white, held in memory.
vips::VImage decode_photo(const std::string& bytes);

// The choice from the request's texts; throws InvalidValue for a mode or a
// colour that cannot be read (or carries alpha).
BackgroundChoice background_choice(const std::string& mode, const std::string& colour, const std::string& colour2);

// The person on the chosen background, at the photo's size. A gradient is
// drawn by layout's background renderer.
Rgb8 composed(const Rgb8& photo, const Matte& matte, const BackgroundChoice& choice);

// rgb (8-bit sRGB, three bands) made into the document's photo. Throws
// InvalidValue with the user-facing reason: no face, several faces, no
// person, a person cut by the edge, no room for the crop.
DocumentPhoto make_id_photo(const vips::VImage& rgb, const BackgroundChoice& choice, const DocumentChoice& document,
                            const Services& services, const PersonSegmenter& segmenter);

}  // namespace fotaro::local_id_photo
