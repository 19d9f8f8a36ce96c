// The closing line of the hostile peer (tests/programs/hostile_peer.cpp),
//   handshakes H probes_answered P commands C ...
// as a map from each name to its number, for the tests that run it.
#pragma once

#include <map>
#include <sstream>
#include <string>

// Empty when the output has no such line.
inline std::map<std::string, long long> hostilePeerSummary(const std::string& output) {
  std::map<std::string, long long> fields;
  const size_t from = output.find("handshakes ");
  if (from == std::string::npos) return fields;
  std::istringstream line(output.substr(from, output.find('\n', from) - from));
  std::string name;
  long long value;
  while (line >> name >> value) fields[name] = value;
  return fields;
}

// The output from that line on, for a test's record; "no summary" when it has none.
inline std::string hostilePeerSummaryText(const std::string& output) {
  const size_t from = output.find("handshakes");
  return from == std::string::npos ? "no summary\n" : output.substr(from);
}
