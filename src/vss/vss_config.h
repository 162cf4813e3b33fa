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
  std::vector<int> lines;  // the line number of each field
  // The first value of key, or nullptr.
  const std::string *get(const std::string &key) const;
  // The line of key's first value, 0 when absent.
  int line_of(const std::string &key) const;
};

// Reads path; false (and nothing in out) when it cannot be opened. Sections without
// fields are dropped. A line that cannot be taken whole is printed with its number
// and the reason, and what is unambiguous in it is kept.
bool read_config(const char *path, std::vector<ConfigSection> &out);

// Parses line `number` (without its newline) into sections. *problem, when given,
// gets what could not be taken of the line (empty when all of it was).
void parse_config_line(const std::string &line, std::vector<ConfigSection> &sections,
                       std::string *problem = nullptr, int number = 0);

}  // namespace vss
