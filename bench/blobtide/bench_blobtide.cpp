// One large change-feed chunk read four ways, each timed from opening the file to the last event:
//   chunk        our chunk reader over the whole file read into memory (as a finished download;
//                the reading of the file into memory is not counted)
//   chunk-append our chunk reader fed in pieces of 4 MiB, reading all it can after each (as a
//                chunk that grows while it is read)
//   avro-c       avro-c's own file reader in a plain loop into one generic value
//   read         the file read in pieces of 4 MiB, decoding nothing
// Prints "RESULT MODE EVENTS SECONDS" for bench/blobtide/run.
//
// Usage: bench_blobtide MODE FILE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <avro.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AvroChunk.h"

namespace {

constexpr std::size_t kPiece = 4u << 20;
// The buffer the pieces are read into stands for the download's own: made (and its pages
// touched) before any clock starts, for the reader and the plain read alike.
std::vector<std::uint8_t> g_piece(kPiece, 1);

// The whole file in one vector, as a finished download hands it over.
std::vector<std::uint8_t> ReadFile(const char* path) {
  std::vector<std::uint8_t> bytes;
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return bytes;
  struct stat st{};
  if (::fstat(fd, &st) == 0) bytes.resize(std::size_t(st.st_size));
  std::size_t at = 0;
  for (ssize_t n; at < bytes.size() && (n = ::read(fd, bytes.data() + at, bytes.size() - at)) > 0;)
    at += std::size_t(n);
  bytes.resize(at);
  ::close(fd);
  return bytes;
}

std::uint64_t Chunk(const char* path, double& seconds) {
  std::vector<std::uint8_t> bytes = ReadFile(path);
  const auto start = std::chrono::steady_clock::now();
  CAvroChunk chunk;
  chunk.Append(std::move(bytes));
  std::uint64_t events = 0;
  while (!chunk.TakeEvent().IsEmpty()) ++events;
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return events;
}

std::uint64_t ChunkInPieces(const char* path) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 0;
  std::vector<std::uint8_t>& piece = g_piece;
  CAvroChunk chunk;
  std::uint64_t events = 0;
  for (ssize_t n; (n = ::read(fd, piece.data(), piece.size())) > 0;) {
    chunk.Append(piece.data(), std::size_t(n));
    while (!chunk.TakeEvent().IsEmpty()) ++events;
  }
  ::close(fd);
  return events;
}

std::uint64_t AvroC(const char* path) {
  avro_file_reader_t reader;
  if (avro_file_reader(path, &reader) != 0) {
    std::fprintf(stderr, "avro-c: %s\n", avro_strerror());
    return 0;
  }
  avro_schema_t schema = avro_file_reader_get_writer_schema(reader);
  avro_value_iface_t* cls = avro_generic_class_from_schema(schema);
  avro_value_t value;
  avro_generic_value_new(cls, &value);
  std::uint64_t events = 0;
  while (avro_file_reader_read_value(reader, &value) == 0) ++events;
  avro_value_decref(&value);
  avro_value_iface_decref(cls);
  avro_schema_decref(schema);
  avro_file_reader_close(reader);
  return events;
}

std::uint64_t PlainRead(const char* path) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 0;
  std::vector<std::uint8_t>& piece = g_piece;
  std::uint64_t bytes = 0;
  for (ssize_t n; (n = ::read(fd, piece.data(), piece.size())) > 0;) bytes += std::uint64_t(n);
  ::close(fd);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_blobtide chunk|chunk-append|avro-c|read FILE\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t n = 0;
  double seconds = -1;  // the whole mode counts from the bytes in memory to the last event
  try {
    if (mode == "chunk") n = Chunk(argv[2], seconds);
    else if (mode == "chunk-append") n = ChunkInPieces(argv[2]);
    else if (mode == "avro-c") n = AvroC(argv[2]);
    else if (mode == "read") n = PlainRead(argv[2]);
    else return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what());
    return 1;
  }
  const double s =
      seconds >= 0 ? seconds : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // For the plain read, n is bytes: the script turns it into events by the chunk's own count.
  std::printf("RESULT %s %llu %.6f\n", mode.c_str(), static_cast<unsigned long long>(n), s);
  return n ? 0 : 1;
}
