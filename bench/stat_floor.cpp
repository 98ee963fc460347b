// The floor of an hourly run over files within their limits: a stat of
// each path listed in the file named by its argument, one a line, and
// nothing else. Exits 1 when one of them is over 100 KB.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* list = std::fopen(argv[1], "r");
  if (list == nullptr) return 2;
  char path[4096];
  int over = 0;
  struct stat st;
  while (std::fgets(path, sizeof path, list) != nullptr) {
    path[std::strcspn(path, "\r\n")] = '\0';
    if (stat(path, &st) == 0 && st.st_size > off_t{100} * 1024) over = 1;
  }
  return over;
}
