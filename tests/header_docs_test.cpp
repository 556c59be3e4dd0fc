// The public header documents what it exports: every function the shared
// library exports is declared in it with a Doxygen comment of its own right
// before the declaration, every declaration is exported, and every record and
// enumeration has its comment too.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text with comments, string literals and preprocessor lines blanked
// out (same length, newlines kept), so that declarations are found only in
// code, and the spans of the documentation comments.
struct scanned {
  std::string text, code;
  std::vector<std::pair<size_t, size_t>> doc_comments;  // [start, end) of /** */, /*! */ and /// lines
};

scanned scan(const std::string &text) {
  scanned s{text, text, {}};
  auto blank = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (s.code[i] != '\n') s.code[i] = ' ';
  };
  size_t i = 0;
  bool line_start = true;
  while (i < text.size()) {
    char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      end = end == std::string::npos ? text.size() : end + 2;
      if (i + 2 < text.size() && (text[i + 2] == '*' || text[i + 2] == '!') && text.compare(i, 4, "/**/") != 0)
        s.doc_comments.push_back({i, end});
      blank(i, end);
      i = end;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      size_t end = text.find('\n', i);
      end = end == std::string::npos ? text.size() : end;
      if (text.compare(i, 3, "///") == 0) s.doc_comments.push_back({i, end});
      blank(i, end);
      i = end;
      continue;
    }
    if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      blank(i, end + 1);
      i = end + 1;
      continue;
    }
    if (line_start && c == '#') {  // a directive, with its continuation lines
      size_t end = i;
      for (;;) {
        size_t nl = text.find('\n', end);
        if (nl == std::string::npos) {
          end = text.size();
          break;
        }
        if (nl > 0 && text[nl - 1] == '\\') {
          end = nl + 1;
          continue;
        }
        end = nl;
        break;
      }
      blank(i, end);
      i = end;
      continue;
    }
    if (c == '\n') line_start = true;
    else if (c != ' ' && c != '\t') line_start = false;
    ++i;
  }
  return s;
}

// Whether a documentation comment ends right before `pos`, with only
// whitespace between.
bool documented_at(const scanned &s, size_t pos) {
  size_t p = pos;
  while (p > 0 && std::isspace(static_cast<unsigned char>(s.text[p - 1]))) --p;
  for (const auto &c : s.doc_comments)
    if (c.second == p) return true;
  return false;
}

struct declaration {
  std::string name, file;
  bool documented;
};

std::vector<declaration> functions_of(const std::string &file) {
  scanned s = scan(slurp(file));
  std::vector<declaration> out;
  static const std::regex decl(R"(ZELVO_API\b[^;{()]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  for (auto it = std::sregex_iterator(s.code.begin(), s.code.end(), decl); it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1], file, documented_at(s, size_t(it->position()))});
  return out;
}

std::vector<declaration> records_of(const std::string &file) {
  scanned s = scan(slurp(file));
  std::vector<declaration> out;
  // A definition with a body: "typedef struct x {", "struct x {", "typedef enum x {", "enum x {".
  static const std::regex rec(R"((?:typedef\s+)?(?:struct|enum)\s+([A-Za-z_][A-Za-z0-9_]*)\s*\{)");
  for (auto it = std::sregex_iterator(s.code.begin(), s.code.end(), rec); it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1], file, documented_at(s, size_t(it->position()))});
  return out;
}

std::set<std::string> exported_functions(const std::string &library) {
  std::set<std::string> out;
  std::string cmd = "nm -D --defined-only '" + library + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    char kind = 0;
    char name[400];
    unsigned long long addr = 0;
    if (std::sscanf(line, "%llx %c %399s", &addr, &kind, name) == 3 && (kind == 'T' || kind == 'W')) out.insert(name);
  }
  pclose(p);
  return out;
}

const std::vector<std::string> kHeaders = {ZELVO_PUBLIC_INCLUDE_DIR "/libzelvo/libzelvo.h",
                                           ZELVO_PUBLIC_INCLUDE_DIR "/libzelvo/descriptors.h",
                                           ZELVO_PUBLIC_INCLUDE_DIR "/libzelvo/control_functions.h"};

TEST(HeaderDocs, TheCheckSeesWhatItChecks) {
  // The scanner on a small sample: a documented function, an undocumented
  // one, one after a plain comment, a macro that only mentions ZELVO_API.
  const std::string sample =
      "/** Does a. */\nZELVO_API int a(void);\n"
      "ZELVO_API int b(void);\n"
      "/* plain */\nZELVO_API int c(void);\n"
      "#define D(x) \\\n  ZELVO_API int d(x)\n"
      "/// Does e.\nZELVO_API const char *e(int);\n"
      "/** A record. */\ntypedef struct r { int x; } r;\nstruct q { int y; };\n";
  const std::string path = testing::TempDir() + "header_docs_sample.h";
  std::ofstream(path) << sample;
  std::map<std::string, bool> got;
  for (const declaration &d : functions_of(path)) got[d.name] = d.documented;
  EXPECT_EQ(got, (std::map<std::string, bool>{{"a", true}, {"b", false}, {"c", false}, {"e", true}}));
  got.clear();
  for (const declaration &d : records_of(path)) got[d.name] = d.documented;
  EXPECT_EQ(got, (std::map<std::string, bool>{{"r", true}, {"q", false}}));
}

TEST(HeaderDocs, EveryExportedFunctionIsDeclaredWithItsOwnComment) {
  std::map<std::string, declaration> declared;
  for (const std::string &h : kHeaders)
    for (const declaration &d : functions_of(h)) declared.emplace(d.name, d);
  ASSERT_FALSE(declared.empty());
  std::set<std::string> exported = exported_functions(ZELVO_SHARED_LIBRARY);
  ASSERT_FALSE(exported.empty()) << "nm found no exports in " << ZELVO_SHARED_LIBRARY;
  for (const std::string &name : exported) {
    auto it = declared.find(name);
    if (it == declared.end()) {
      ADD_FAILURE() << name << " is exported but not declared in the public header";
      continue;
    }
    EXPECT_TRUE(it->second.documented) << name << " (" << it->second.file << ") has no documentation comment";
  }
  for (const auto &d : declared) EXPECT_TRUE(exported.count(d.first)) << d.first << " is declared but not exported";
}

TEST(HeaderDocs, EveryRecordAndEnumerationHasAComment) {
  for (const std::string &h : kHeaders)
    for (const declaration &d : records_of(h))
      EXPECT_TRUE(d.documented) << d.name << " (" << h << ") has no documentation comment";
}

}  // namespace
