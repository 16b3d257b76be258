// What the reading thread makes of the GTK clipboard's data (GTK builds only).
#include "platform/clipboard.h"

#include <gtest/gtest.h>

#ifdef FOTARO_WITH_GTK
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace fotaro::platform {
namespace {

// A width x height BMP of one colour, as an image program puts on the clipboard.
std::string bmp_of(int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0xC81E1EFF);
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "bmp", nullptr, nullptr));
    std::string bmp(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bmp;
}

// Width and height of a PNG, or 0 x 0 when it is none.
std::pair<int, int> png_size(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/png", nullptr);
    const bool loaded =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    const std::pair<int, int> size =
        pixbuf ? std::pair(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)) : std::pair(0, 0);
    if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return size;
}

TEST(ClipboardOffer, OtherImageTypesBecomePngOnTheReadingThread) {
    GtkClipboardData bmp;
    bmp.image_type = "image/bmp";
    bmp.image_data = bmp_of(5, 3);
    EXPECT_EQ(png_size(offer_of(bmp).png), std::pair(5, 3));

    GtkClipboardData broken = bmp;
    broken.image_data = "BM not really";
    EXPECT_TRUE(offer_of(broken).png.empty());

    GtkClipboardData png;
    png.offer.png = "as offered";
    png.image_type = "image/bmp";
    png.image_data = bmp.image_data;
    EXPECT_EQ(offer_of(png).png, "as offered");  // image/png is taken as it is

    GtkClipboardData files;
    files.offer.files = {"/tmp/a.png"};
    const ClipboardOffer offer = offer_of(files);
    EXPECT_TRUE(offer.png.empty());
    EXPECT_EQ(offer.files, std::vector<std::string>{"/tmp/a.png"});
}

}  // namespace
}  // namespace fotaro::platform
#endif
