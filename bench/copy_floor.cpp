// The floor of a cut by copy that drops behind as it goes: the kept part,
// from the offset given, read in blocks of 1 MiB and written to a new file;
// every 8 MiB written, the step just written handed to the disk, the one
// before waited for and dropped from the page cache; then fsync, the
// rename over the log and the directory's fsync.
// Usage, in the log's directory: copy_floor LOG OFFSET
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const off_t from = std::atoll(argv[2]);
  const int in = open(argv[1], O_RDONLY);
  const int out = open("floor.tmp", O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (in < 0 || out < 0 || lseek(in, from, SEEK_SET) != from) return 1;
  static char buf[1 << 20];
  const off_t step = off_t{8} << 20;
  off_t written = 0, handed = 0, dropped = 0;
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) return 1;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) return 1;
      done += w;
    }
    written += n;
    if (written - handed < step) continue;
    if (sync_file_range(out, handed, written - handed, SYNC_FILE_RANGE_WRITE) != 0) return 1;
    if (handed > dropped) {
      if (sync_file_range(out, dropped, handed - dropped,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        return 1;
      }
      posix_fadvise(out, dropped, handed - dropped, POSIX_FADV_DONTNEED);
      dropped = handed;
    }
    handed = written;
  }
  if (fsync(out) != 0 || close(out) != 0 || rename("floor.tmp", argv[1]) != 0) return 1;
  const int dir = open(".", O_RDONLY | O_DIRECTORY);
  return dir >= 0 && fsync(dir) == 0 ? 0 : 1;
}
