#pragma once
// A private directory for a fuzzer's files: in memory where there is a
// tmpfs, since every run writes its input as a file.

#include <unistd.h>

#include <cstdlib>
#include <string>

inline std::string MakeFuzzDir() {
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string dir = std::string(base) + "/prunetail-fuzz-XXXXXX";
    if (mkdtemp(dir.data()) != nullptr) return dir;
  }
  abort();
}
