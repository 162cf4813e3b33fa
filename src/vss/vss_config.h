// Reader of the display configuration file: sections of key = value fields.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vss {

constexpr size_t config_line_max = 199;

struct ConfigSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  // The first value of key, or nullptr.
  const std::string *get(const std::string &key) const;
};

// Reads path; false (and nothing in out) when it cannot be opened. Sections without
// fields are dropped; malformed lines add nothing.
bool read_config(const char *path, std::vector<ConfigSection> &out);

// Parses one line (without its newline) into sections.
void parse_config_line(const std::string &line, std::vector<ConfigSection> &sections);

}  // namespace vss
