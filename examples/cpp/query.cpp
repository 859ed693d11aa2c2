// Asks a reflector how it sees this host, from C++: the address and port
// its datagram came from, outside any address translator.
//
//   query SERVER      a name or address, port 1213 unless it names one
//
// reflector::client::query blocks until the answer, and throws
// reflector::client::error when none comes.
#include <iostream>
#include <reflector/reflector.hpp>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " SERVER\n";
    return 2;
  }
  try {
    const auto answer = reflector::client::query(std::string(argv[1]));
    std::cout << answer.mapped.text() << '\n';
  } catch (const reflector::client::error& failure) {
    std::cerr << argv[1] << ": " << failure.what() << '\n';
    return 1;
  }
  return 0;
}
