// The format name table: one row per frame format, tied to the GUID table,
// and the lookup by name that the C++ layer, the tools and the Python module
// share.
#include <gtest/gtest.h>

#include <libzelvo/zelvo.hpp>
#include <set>
#include <string>

namespace {

TEST(FormatNames, OneRowPerFormatInValueOrderTiedToItsGuidRow) {
  size_t count = 0;
  const zelvo_format_info *rows = zelvo_format_infos(&count);
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(count, size_t(ZELVO_FRAME_FORMAT_COUNT));
  EXPECT_EQ(zelvo_format_infos(nullptr), rows);
  std::set<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    const zelvo_format_info &row = rows[i];
    EXPECT_EQ(row.frame_format, zelvo_frame_format(i));
    // The GUID is the one of the frame format table, not a copy of it.
    EXPECT_EQ(row.entry, _get_format_entry(zelvo_frame_format(i))) << row.name;
    ASSERT_NE(row.name, nullptr);
    ASSERT_NE(row.aliases, nullptr) << row.name;
    // No name or alias names two formats, and each finds its own row.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_EQ(zelvo_format_info_by_name(row.name), &row);
    for (const char *const *alias = row.aliases; *alias; ++alias) {
      EXPECT_TRUE(names.insert(*alias).second) << *alias;
      EXPECT_EQ(zelvo_format_info_by_name(*alias), &row) << *alias;
    }
  }
  EXPECT_EQ(rows[ZELVO_FRAME_FORMAT_RGB].entry, nullptr);
}

TEST(FormatNames, LookupByName) {
  struct {
    const char *name;
    int format;  // -1: no row
  } cases[] = {
      {"yuyv", ZELVO_FRAME_FORMAT_YUYV},   {"yuy2", ZELVO_FRAME_FORMAT_YUYV}, {"mjpeg", ZELVO_FRAME_FORMAT_MJPEG},
      {"mjpg", ZELVO_FRAME_FORMAT_MJPEG},  {"gray", ZELVO_FRAME_FORMAT_GRAY8}, {"y800", ZELVO_FRAME_FORMAT_GRAY8},
      {"h265", ZELVO_FRAME_FORMAT_HEVC},   {"hevc", ZELVO_FRAME_FORMAT_HEVC}, {"any", ZELVO_FRAME_FORMAT_ANY},
      {"rgb", ZELVO_FRAME_FORMAT_RGB},     {"nv12", ZELVO_FRAME_FORMAT_NV12}, {"YUYV", -1},
      {"yuyv ", -1},                       {"", -1},                          {"unknown", -1},
      {"yuy", -1},
  };
  for (const auto &c : cases) {
    const zelvo_format_info *row = zelvo_format_info_by_name(c.name);
    if (c.format < 0) {
      EXPECT_EQ(row, nullptr) << '"' << c.name << '"';
    } else {
      ASSERT_NE(row, nullptr) << c.name;
      EXPECT_EQ(row->frame_format, zelvo_frame_format(c.format)) << c.name;
    }
  }
  EXPECT_EQ(zelvo_format_info_by_name(nullptr), nullptr);
}

TEST(FormatNames, CppLayerReadsTheTable) {
  size_t count = 0;
  const zelvo_format_info *rows = zelvo_format_infos(&count);
  for (size_t i = 0; i < count; ++i) EXPECT_STREQ(zelvo::format_name(zelvo_frame_format(i)), rows[i].name);
  EXPECT_EQ(zelvo::parse_format("h265"), ZELVO_FRAME_FORMAT_HEVC);
  EXPECT_FALSE(zelvo::parse_format(std::string("yuyv\0x", 6)).has_value());
  EXPECT_STREQ(zelvo::format_name(zelvo_frame_format(-1)), "unknown");
}

}  // namespace
