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
#include "local_id_photo/id_photo.h"

namespace fotaro {
class HttpFrame;
}

namespace fotaro::local_id_photo {

// Services as id_photo.h says; the route owns them.
void register_local_id_photo_routes(HttpFrame& frame, Services services);

}  // namespace fotaro::local_id_photo
