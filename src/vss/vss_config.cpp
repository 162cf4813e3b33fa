// Configuration syntax: '#' comments, "[name]" sections, key = value fields, values
// optionally in double quotes. Lines are at most 199 characters.
#include "vss_config.h"

#include <cstdio>

namespace vss {

// Turns configuration text into an ordered list of sections and answers lookups in them. The
// reader collects one line at a time and hands it to the line parser, which either appends a
// section or adds a field to the last one, so a field's owner depends purely on line order. What
// the parser cannot take comes back as text for the reader to print, and reading goes on with the
// next line.
const std::string *ConfigSection::get(const std::string &key) const {
  for (const auto &f : fields)
    if (f.first == key) return &f.second;
  return nullptr;
}

// Stops at the first match as get does, so with a duplicate key both describe the same field. The
// size check covers a section whose fields were filled in without line numbers.
int ConfigSection::line_of(const std::string &key) const {
  for (size_t i = 0; i < fields.size(); i++)
    if (fields[i].first == key) return i < lines.size() ? lines[i] : 0;
  return 0;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
bool word_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#'; }

size_t skip_blanks(const std::string &s, size_t i) {
  while (i < s.size() && blank(s[i])) i++;
  return i;
}

std::string word_at(const std::string &s, size_t i) {
  size_t e = i;
  while (e < s.size() && !word_end(s[e])) e++;
  return s.substr(i, e - i);
}

}  // namespace

// What follows a value or a header on its line, other than blanks and a comment.
bool trailing_text(const std::string &s, size_t i) {
  i = skip_blanks(s, i);
  return i < s.size() && s[i] != '#' && s[i] != '\r';
}

void parse_config_line(const std::string &line, std::vector<ConfigSection> &sections,
                       std::string *problem, int number) {
  std::string ignored;
  std::string &why = problem ? *problem : ignored;
  why.clear();
  size_t i = skip_blanks(line, 0);
  // A line from a CRLF file still ends in '\r', so an empty one arrives here as that single
  // character.
  if (i >= line.size() || line[i] == '#' || line[i] == '\r') return;
  if (line[i] == '[') {
    size_t close = line.find(']', i + 1);
    size_t hash = line.find('#', i + 1);
    size_t end = close;
    if (close == std::string::npos || (hash != std::string::npos && hash < close)) {
      // The name is still plain: the section is kept, so its fields do not fall
      // into the one before.
      end = hash == std::string::npos ? line.size() : hash;
      why =
          "section header without \"]\" read as [" + word_at(line, skip_blanks(line, i + 1)) + "]";
    } else if (trailing_text(line, close + 1)) {
      why = "text after the section header ignored";
    }
    std::string inner = line.substr(i + 1, end - i - 1);
    size_t s = skip_blanks(inner, 0);
    size_t e = s;
    while (e < inner.size() && !word_end(inner[e])) e++;
    ConfigSection sec;
    sec.name = inner.substr(s, e - s);
    sections.push_back(std::move(sec));
    return;
  }
  size_t eq = line.find('=', i);
  size_t hash = line.find('#', i);
  if (eq == std::string::npos || (hash != std::string::npos && hash < eq)) {
    why = "no \"key = value\" in the line; ignored";
    return;
  }
  if (sections.empty()) {
    why = "field before the first section ignored";
    return;
  }
  std::string key = word_at(line, i);
  // '=' does not end a word, so "rate=60" comes back whole and is cut to the 4 characters before
  // the '='. For "=60" this leaves an empty key, refused below.
  if (key.size() > eq - i) key.resize(eq - i);  // "key=value" with no blank
  // In "max width = 3" the key is "max" and the next non-blank is 'w', not '=': the field is kept
  // under "max" and the rest reported.
  const bool key_cut = skip_blanks(line, i + key.size()) != eq;
  size_t v = skip_blanks(line, eq + 1);
  std::string value;
  size_t after;
  // Quotes keep blanks and '#' in the value; there is no escape for a quote inside it.
  if (v < line.size() && line[v] == '"') {
    size_t q = line.find('"', v + 1);
    if (q == std::string::npos) {
      why = "value without its closing quote ignored";
      return;
    }
    value = line.substr(v + 1, q - v - 1);
    after = q + 1;
  } else {
    value = word_at(line, v);
    after = v + value.size();
  }
  if (key.empty()) {
    why = "field without a key ignored";
    return;
  }
  if (value.empty()) {
    why = "field \"" + key + "\" without a value ignored";
    return;
  }
  if (key_cut)
    why = "text between the key \"" + key + "\" and \"=\" ignored";
  else if (trailing_text(line, after))
    why = "text after the value of \"" + key + "\" ignored";
  // The key is moved away here, so messages that quote it have to be built before. Both pushes
  // belong together: line_of pairs the two vectors by index.
  sections.back().fields.emplace_back(std::move(key), std::move(value));
  sections.back().lines.push_back(number);
}

bool read_config(const char *path, std::vector<ConfigSection> &out) {
  FILE *f = fopen(path, "r");
  if (!f) return false;
  std::vector<ConfigSection> sections;
  std::string line;
  bool too_long = false;
  int number = 1;
  for (;;) {
    int c = getc(f);
    // End of file also ends a line, so a last line without a newline is still parsed.
    if (c == EOF || c == '\n') {
      if (too_long)
        // Cutting it would leave a fragment that reads as another field: drop it whole.
        printf("vssconfig: %s:%d: line longer than %zu characters ignored\n", path, number,
               config_line_max);
      else {
        std::string problem;
        parse_config_line(line, sections, &problem, number);
        if (!problem.empty()) printf("vssconfig: %s:%d: %s\n", path, number, problem.c_str());
      }
      if (c == EOF) break;
      line.clear();
      too_long = false;
      number++;
      continue;
    }
    if (line.size() < config_line_max)
      line.push_back(static_cast<char>(c));
    else
      too_long = true;
  }
  fclose(f);
  out.clear();
  // Empty sections can go only now: while parsing, the newest one must exist to receive its
  // fields. Repeated section names stay separate entries.
  for (auto &s : sections)
    if (!s.fields.empty()) out.push_back(std::move(s));
  return true;
}

}  // namespace vss
