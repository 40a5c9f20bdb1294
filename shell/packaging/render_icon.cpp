// Build tool: renders the SVG icon as a square PNG of each size given.
//   render_icon ICON.svg OUT_DIR SIZE...   writes OUT_DIR/<SIZE>x<SIZE>/apps/tessora-sync.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

// Sizes are handled one after another, so PNGs already written stay on disk when a later size
// fails. Exit code 2 means bad arguments, 1 means the icon could not be loaded or saved.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: render_icon ICON.svg OUT_DIR SIZE...\n");
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    const std::string_view text = argv[i];
    int size = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    // The end check makes the whole argument count: "64px" parses as 64 but stops before "px" and
    // is refused. The range 1 to 4096 also keeps zero and negative sizes away from the loader.
    if (ec != std::errc() || end != text.data() + text.size() || size < 1 || size > 4096) {
      std::fprintf(stderr, "render_icon: bad size %s\n", argv[i]);
      return 2;
    }
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
    if (pixbuf == nullptr) {
      std::fprintf(stderr, "render_icon: %s: %s\n", argv[1], error->message);
      g_error_free(error);
      return 1;
    }
    const std::string label = std::to_string(size) + "x" + std::to_string(size);
    const auto dir = std::filesystem::path(argv[2]) / label / "apps";
    std::error_code made;
    // The error code only keeps this from throwing. If the folder could not be made, the save
    // below fails and reports the path.
    std::filesystem::create_directories(dir, made);
    const std::string out = (dir / "tessora-sync.png").string();
    const bool saved = gdk_pixbuf_save(pixbuf, out.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::fprintf(stderr, "render_icon: %s: %s\n", out.c_str(), error->message);
      g_error_free(error);
      return 1;
    }
  }
  return 0;
}
