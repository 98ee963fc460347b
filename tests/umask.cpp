// Linked into every test program: the files its tests make get the modes
// the tests ask for, whatever umask it was started under (under 000 a
// configuration others may write is refused; under 077 no other user can
// reach a test's files).

#include <sys/stat.h>

namespace {

struct StartUmask {
  StartUmask() { umask(022); }
} gStartUmask;

}  // namespace
