/*
 * Draws the words NO SIGNAL in the middle of a grey RGB image, from a small dot font scaled to the
 * width, and encodes it with a jpeg_encoder. An empty vector means a bad size or a failed
 * encoding.
 */
#include "no_signal.h"

#include <algorithm>
#include <cstring>

#include "jpeg_encoder.h"

namespace zelvo_serve {

namespace {

// 5 x 7 capitals of the one message, rows top to bottom.
struct glyph {
  char c;
  const char *rows;
};
// Five characters make a row. The blank must stay at index 7, where rows_of() looks for characters
// it doesn't find.
const glyph kFont[] = {
    {'N', "10001110011010110011100011000110001"}, {'O', "01110100011000110001100011000101110"},
    {'S', "01111100001000001110000010000111110"}, {'I', "01110001000010000100001000010001110"},
    {'G', "01110100011000010111100011000101111"}, {'A', "01110100011000111111100011000110001"},
    {'L', "10000100001000010000100001000011111"}, {' ', "00000000000000000000000000000000000"},
};

const char *rows_of(char c) {
  for (const glyph &g : kFont)
    if (g.c == c) return g.rows;
  return kFont[7].rows;
}

}  // namespace

std::vector<uint8_t> no_signal_jpeg(int width, int height, int quality) {
  if (width <= 0 || height <= 0) return {};
  std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3, kNoSignalGrey);
  const char *text = "NO SIGNAL";
  const int chars = int(std::strlen(text));
  // Each glyph cell is 6 x 8 dots; the text spans about half the width.
  const int dot = std::max(1, width / 2 / (chars * 6));
  // For 640 x 480, dot is 320 / 54 = 5, the text is 270 wide, and it starts at 185, 220.
  const int x0 = (width - chars * 6 * dot) / 2, y0 = (height - 8 * dot) / 2;
  for (int i = 0; i < chars; ++i) {
    const char *rows = rows_of(text[i]);
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c) {
        if (rows[r * 5 + c] != '1') continue;
        // A width of 40 still gets dot = 1 and x0 = -7, so the bounds test below clips the text.
        for (int y = y0 + r * dot; y < y0 + (r + 1) * dot; ++y)
          for (int x = x0 + (i * 6 + c) * dot; x < x0 + (i * 6 + c + 1) * dot; ++x)
            if (x >= 0 && y >= 0 && x < width && y < height)
              std::memset(&rgb[(size_t(y) * size_t(width) + size_t(x)) * 3], 230, 3);
      }
  }
  jpeg_encoder encoder(quality);
  std::vector<uint8_t> jpeg;
  if (!encoder.encode_rgb(rgb.data(), width, height, &jpeg)) return {};
  return jpeg;
}

}  // namespace zelvo_serve
