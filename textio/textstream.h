#pragma once
// Text-file streams whose stored form has CR LF line ends.
//
// Reading delivers a CR LF pair as a single LF, keeps a lone CR, reads a bare
// LF like any other line end, and does not deliver a Ctrl-Z (code 26) that is
// the last byte of the file. Writing stores every LF as CR LF. Sizes, seek
// targets and positions always count stored bytes. Every stream opened here
// is registered until it is closed, so a run can close whatever it left open.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace textio {

struct TextStream;

/// Closes the stream when it is still open, then frees it.
struct StreamCloser {
  void operator()(TextStream* stream) const;
};

/// Owns one stream; null when the open failed.
using Stream = std::unique_ptr<TextStream, StreamCloser>;

/// Bytes a reading stream buffers; reads reach the file in blocks of this.
inline constexpr size_t kStreamBufferSize = size_t{1024} * 1024;

/// Bytes a writing stream buffers. Text that passes through unchanged is
/// written straight from where it is (a copy's read block), so this buffer
/// only gathers short pieces; small, it stays in the processor's cache.
inline constexpr size_t kWriteBufferSize = size_t{64} * 1024;

/// How many bytes a stream with writeback as it goes (see
/// StartWritebackAsWritten) writes before asking the system to start putting
/// them on the disk. Cuts of 477 MB timed with steps of 1 to 32 MiB were
/// alike, 8 MiB a little ahead; 128 MiB lost most of the gain.
inline constexpr int64_t kWritebackStep = int64_t{8} * 1024 * 1024;

/// The path as this system takes it: every backslash turned into "/". The
/// paths the opens below take are as the configuration writes them.
std::string HostPath(std::string_view path);

/// Opens an existing file for reading. Null on failure, with errno set.
Stream OpenForReading(std::string_view path);

/// Creates the file, or empties it when it exists, for writing. Null on
/// failure, with errno set.
Stream OpenForWriting(std::string_view path);

/// A stream that appends to the file open on `fd` (with O_APPEND, and for
/// reading too): a Ctrl-Z that is the file's last byte is removed here;
/// every write goes to the file's current end, also when another program
/// appended meanwhile. It owns and registers `fd` like any stream.
Stream AdoptForAppending(int fd);

/// Reads one piece into `buf` (of `cells` bytes, at least 1): the characters
/// up to and including the next line end, at most `cells` - 1 of them, then a
/// terminating zero. Returns the number of characters stored (which may hold
/// NUL bytes of the file), 0 at the end of the file, -1 on a read error.
long ReadPiece(TextStream& stream, char* buf, size_t cells);

/// How the line end of a piece is stored: none (the piece stopped at its
/// size or at the end of the file), a bare LF, or CR LF.
enum class LineEnd { None, Lf, CrLf };

/// Tells in `end` how the line end of the piece ReadPiece delivered last was
/// stored. A piece that is only the LF found right where the stream was
/// moved to ends a CR LF pair when the byte before is a CR: that one byte is
/// read to tell. False on a read error.
bool LastLineEnd(TextStream& stream, LineEnd& end);

/// What is left to read.
enum class Remaining { Something, Nothing, ReadError };

/// Tells whether a further ReadPiece would deliver anything, without
/// consuming it.
Remaining Peek(TextStream& stream);

/// Moves a reading stream to the end; returns the stored size there, or -1
/// on failure (and for a writing stream).
int64_t SeekToEnd(TextStream& stream);

/// Moves to `offset` stored bytes from the start; it may land anywhere, also
/// between the CR and the LF of a line end. False on failure.
bool SeekTo(TextStream& stream, int64_t offset);

/// Stored bytes before the next character to read, or stored bytes written
/// so far (buffered ones included) since the open.
int64_t Position(const TextStream& stream);

/// The stored size of the stream's file now (it may have grown since the
/// stream was opened), -1 when it cannot be had.
int64_t StoredSize(const TextStream& stream);

/// Writes `text`, storing each LF as CR LF. False once any write of this
/// stream has failed; the stream then writes nothing more.
bool Write(TextStream& stream, std::string_view text);

/// Writes `bytes` as they are, line ends included. False as for Write.
bool WriteStored(TextStream& stream, std::string_view bytes);

/// Hands every buffered byte to the file. False on failure.
bool Flush(TextStream& stream);

/// Flushes and closes. True only when every write, the flush and the close
/// succeeded. A closed stream stays closed; closing it again returns true.
bool Close(TextStream& stream);

/// False once the stream was closed, by Close or by CloseAllStreams.
bool IsOpen(const TextStream& stream);

/// The file descriptor of an open stream, -1 once closed.
int Descriptor(const TextStream& stream);

/// Flushes and then asks the system to put the file's data on the disk.
bool Sync(TextStream& stream);

/// From now on, after every kWritebackStep bytes written to the file, asks
/// the system to start writing them to the disk without waiting for it, so
/// that the disk works while the stream writes on and a later Sync has
/// little left to wait for; and waits for the step handed over before to be
/// on the disk, and drops it from the page cache, so that a long copy keeps
/// at most two steps of it there and evicts nobody's cache. A failure of
/// that writeback fails the stream as a failed write does. For a writing
/// stream on a regular file.
void StartWritebackAsWritten(TextStream& stream);

/// From now on, the pages of the file that this reading stream brings into
/// the page cache leave it once read through, a kWritebackStep at a time;
/// those that were there before the reads came near them stay, as other
/// programs' cache. Where the page cache cannot be looked at, every page
/// stays.
void DropBehindAsRead(TextStream& stream);

enum class CopyResult { Done, ReadFailed, WriteFailed, Stopped };

/// How a copy stores what it reads: as text (reading it piece by piece and
/// writing every piece would: each line end as CR LF), or byte for byte as
/// it is stored (but for a final Ctrl-Z, which is never delivered).
enum class CopyMode { Text, AsStored };

/// Copies everything `from` has left to read into `to`, in large blocks.
/// Before each block it asks `stop`, when given, and returns Stopped on true.
CopyResult CopyRest(TextStream& from, TextStream& to, const std::function<bool()>& stop = {},
                    CopyMode mode = CopyMode::Text);

/// A stream over a descriptor that textio opened some other way; it owns
/// and registers it like any stream.
Stream AdoptDescriptor(int fd, bool forWriting);

/// A stream over a descriptor of its own on the file `fd` is open on (the
/// same open file, its offset shared); null when `fd` is -1 or it cannot
/// be had.
Stream AdoptCopyOf(int fd, bool forWriting);

/// A write stream over a descriptor that it neither owns nor registers, and
/// whose writes never meet a planned failure: the console. Closing it only
/// flushes it.
Stream WrapOutputDescriptor(int fd);

/// A write stream that stores nothing: its Position counts the stored bytes
/// that the same writes would have stored in a file, and no write of it
/// fails. It has no descriptor and is not registered.
Stream OpenCountingSink();

/// Closes every stream opened here and still open; returns how many. The
/// standard streams are never among them.
int CloseAllStreams();

/// How many streams opened here are still open.
size_t OpenStreamCount();

}  // namespace textio
