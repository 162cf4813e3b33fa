// Configuration syntax: '#' comments, "[name]" sections, key = value fields, values
// optionally in double quotes. Lines are at most 199 characters.
#include "vss_config.h"

#include <cstdio>

namespace vss {

const std::string *ConfigSection::get(const std::string &key) const {
  for (const auto &f : fields)
    if (f.first == key) return &f.second;
  return nullptr;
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

void parse_config_line(const std::string &line, std::vector<ConfigSection> &sections) {
  size_t i = skip_blanks(line, 0);
  if (i >= line.size() || line[i] == '#') return;
  if (line[i] == '[') {
    size_t close = line.find(']', i + 1);
    size_t hash = line.find('#', i + 1);
    if (close == std::string::npos || (hash != std::string::npos && hash < close)) return;
    std::string inner = line.substr(i + 1, close - i - 1);
    size_t s = skip_blanks(inner, 0);
    size_t e = inner.find(' ', s);
    ConfigSection sec;
    sec.name = inner.substr(s, e == std::string::npos ? std::string::npos : e - s);
    sections.push_back(std::move(sec));
    return;
  }
  size_t eq = line.find('=', i);
  size_t hash = line.find('#', i);
  if (eq == std::string::npos || (hash != std::string::npos && hash < eq)) return;
  if (sections.empty()) return;  // a field before the first section
  std::string key = word_at(line, i);
  if (key.size() > eq - i) key.resize(eq - i);  // "key=value" with no blank
  size_t v = skip_blanks(line, eq + 1);
  std::string value;
  if (v < line.size() && line[v] == '"') {
    size_t q = line.find('"', v + 1);
    if (q == std::string::npos) return;  // unterminated quote
    value = line.substr(v + 1, q - v - 1);
  } else {
    value = word_at(line, v);
  }
  if (key.empty() || value.empty()) return;
  sections.back().fields.emplace_back(std::move(key), std::move(value));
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
    if (c == EOF || c == '\n') {
      if (too_long)
        // Cutting it would leave a fragment that reads as another field: drop it whole.
        printf("vssconfig: %s:%d: line longer than %zu characters ignored\n", path, number,
               config_line_max);
      else
        parse_config_line(line, sections);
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
  for (auto &s : sections)
    if (!s.fields.empty()) out.push_back(std::move(s));
  return true;
}

}  // namespace vss
