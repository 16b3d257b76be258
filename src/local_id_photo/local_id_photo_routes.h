#pragma once
// POST /api/local/id-photo: an ID photo made on this machine, without the
// cloud. Multipart or URL-encoded fields: "file" (the photo) or "url" (the
// address of a result image), "bg_color" (default #438EDB), "bg_mode" (solid,
// updown, center), "bg_color2" (the gradient's second colour, white when
// empty), "document" (a document id of the compliance table) and an optional
// "note". The photo meets the limits of uploads; the person is cut out, put on
// the background, cropped to the document's head rules and size, and written
// as a PNG into results/ with a history entry marked 本地. The answer carries
// the result addresses as the task status does. Bad input, no face, several
// faces, no person or a person cut by the edge answer 400 {"error": message}.
#include "local_id_photo/person_matte.h"

#include <nlohmann/json.hpp>
#include <vips/vips8>

#include <filesystem>
#include <functional>
#include <string>

namespace fotaro {
class HttpFrame;
}

namespace fotaro::local_id_photo {

// The photo cut to a document: the image at the document's pixel size and the
// dots per inch it is meant to be printed at.
struct DocumentPhoto {
    vips::VImage image;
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
    std::function<DocumentPhoto(const vips::VImage& rgb, const std::string& document)> document_crop;
    // Adds a finished result to the history; the entry is complete.
    std::function<void(const nlohmann::json& entry)> record_history;
    // The segmentation model's file, loaded on first use.
    std::filesystem::path model_path;
};

void register_local_id_photo_routes(HttpFrame& frame, Services services);

}  // namespace fotaro::local_id_photo
