// The bytes of one change-feed chunk and the reading of its change events.
//
// A chunk is an append blob that holds an Avro object container file: a header (magic, the
// metadata map with "avro.schema" and "avro.codec", a sync marker), then blocks (record count,
// byte size, the records, the sync marker again). The storage service appends blocks while the
// chunk is read, so the bytes arrive in pieces that may end anywhere, inside the header or inside
// a block. The container framing is read here; a block is taken up only once it and its sync
// marker are held whole, so a short tail is simply "no record yet" and the next Append goes on
// from the start of that block. Each record is then decoded with avro-c against the writer's
// schema, and its fields are taken by name.
//
// A datum that is not a record, or a record without an eventTime, is no event: it is passed over
// (OnPassedOver is told) and not counted, so a restore that skips a saved number of events skips
// the same ones.
//
// Decoding failures (a bad header, an unsupported codec, a wrong sync marker, a corrupt block, a
// missing or mistyped field) throw CAvroError; its text is what the caller reports. After a
// failure the chunk stays where it failed and fails again.
//
// Not thread-safe: the owner serialises Append and the reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AvroError.h"
#include "AvroInputStream.h"
#include "FeedEvent.h"

class CAvroRecordReader;

class CAvroChunk {
 public:
  CAvroChunk();
  virtual ~CAvroChunk();
  CAvroChunk(const CAvroChunk&) = delete;
  CAvroChunk& operator=(const CAvroChunk&) = delete;

  // Adds downloaded bytes at the end of those held. Reads nothing yet. The first bytes of a chunk
  // are taken over, not copied, when they come as a vector that the caller gives up.
  void Append(const std::uint8_t* data, std::size_t size);
  void Append(const std::vector<std::uint8_t>& bytes) { Append(bytes.data(), bytes.size()); }
  void Append(std::vector<std::uint8_t>&& bytes);

  // The next event record of the bytes held, or an empty one when none is complete yet. Records
  // that are no events are passed over. Throws CAvroError.
  CAvroRecord ReadRecord();
  // When nothing is buffered, reads one record into the buffer. True when the buffer holds an
  // event. Throws CAvroError.
  bool ReadAhead();
  // True when the buffer holds an event.
  bool HasRecord() const { return m_buffered.IsEvent(); }
  // The buffered record (read first when the buffer is empty), counted when it is an event; the
  // buffer is left empty. Throws CAvroError.
  CAvroRecord NextRecord();
  // NextRecord as a feed event (empty when there is none). Throws CAvroError.
  CFeedEvent TakeEvent();

  // Events handed out by NextRecord and TakeEvent.
  std::uint32_t GetCount() const { return m_count; }
  // Bytes received: where the next download of the append blob starts.
  std::uint64_t GetSize() const;
  // Bytes held after the last complete block (or the whole of an incomplete header). Once the
  // chunk can grow no more, such a tail means that it was cut short.
  std::uint64_t GetPendingBytes() const;
  // Datums passed over because they were no events.
  std::uint64_t GetPassedOver() const { return m_passedOver; }
  // Whether decoding failed; every read then repeats that failure.
  bool HasFailed() const { return !m_failure.empty(); }
  // Forgets all bytes and everything read of them, the failure too: the chunk is read again from
  // its first byte.
  void Restart();

 protected:
  // Called for each datum passed over, with the reason in words.
  virtual void OnPassedOver(const std::string& reason);

 private:
  enum class Codec { Null, Deflate };

  bool ReadHeader();
  bool ReadBlock();
  bool ReadingHeldBytes() const;
  void TakeIncoming();

  // The bytes from the first one not yet read to the last received: what was read is dropped
  // when more arrives, so a chunk read while it grows does not keep all of itself in memory.
  // While the records of an uncompressed block are read where they lie, m_bytes must not move:
  // bytes that arrive then wait in m_incoming until the block is used up.
  std::vector<std::uint8_t> m_bytes;
  std::uint64_t m_position = 0;  // in m_bytes
  std::uint64_t m_dropped = 0;
  std::vector<std::uint8_t> m_incoming;
  CAvroInputStream m_stream;
  std::unique_ptr<CAvroRecordReader> m_records;  // from the header on
  Codec m_codec = Codec::Null;
  std::array<std::uint8_t, 16> m_sync{};
  std::vector<std::uint8_t> m_block;  // the records of the current deflated block, inflated (grows only)
  std::string m_failure;              // the first decoding failure, repeated from then on
  CAvroRecord m_buffered;
  std::uint32_t m_count = 0;
  std::uint64_t m_passedOver = 0;
};
