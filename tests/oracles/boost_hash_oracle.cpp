// SPDX-License-Identifier: MIT
// boost::hash<std::string_view> of each key of standard input (one a line, in
// hex), from the Boost headers this program is compiled with; the first line
// is their BOOST_VERSION, then one unsigned decimal a key.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/container_hash/hash.hpp>
#include <boost/version.hpp>

int main() {
  std::printf("%d\n", BOOST_VERSION);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string key(line.size() / 2, '\0');
    for (std::size_t i = 0; i < key.size(); ++i) {
      key[i] = static_cast<char>(std::stoi(line.substr(2 * i, 2), nullptr, 16));
    }
    std::printf("%zu\n", boost::hash<std::string_view>{}(key));
  }
  return 0;
}
