// The records of one Avro block as change events: avro-c decodes each datum against the
// writer's schema into one reused generic value, and the event's fields are taken from it by
// name, through union branches, with enum symbols as text.
//
// The value holds only what an event needs: the writer's schema cut down to the event's fields
// (the same records, enums and unions, fewer fields), which avro-c's schema resolution fills while
// it skips the rest of each datum unread. The events carry many texts and maps that the service
// never looks at; decoding them into values would cost most of the time.
//
// Every chunk of a feed carries the same schema text, so the parsed schemas and the classes built
// from them are made once per text and shared by the readers (avro-c counts their references
// atomically and does not change them after they are built).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <avro.h>

#include "FeedEvent.h"

class CAvroRecordReader {
 public:
  // Throws CAvroError when the schema does not parse.
  explicit CAvroRecordReader(const std::string& schemaJson);
  ~CAvroRecordReader();
  CAvroRecordReader(const CAvroRecordReader&) = delete;
  CAvroRecordReader& operator=(const CAvroRecordReader&) = delete;

  // The records of the next block; the bytes must stay until the block is used up.
  void SetBlock(const std::uint8_t* data, std::size_t size, std::uint64_t count);
  std::uint64_t Remaining() const { return m_remaining; }
  // The fewest bytes a record takes: a block of n bytes holds at most n / MinDatumBytes() records.
  // Never 0: a schema whose datums may take no bytes is refused.
  std::size_t MinDatumBytes() const;
  // Decodes the next record of the block. False when the datum is no event, with the reason.
  // Throws CAvroError when the datum does not decode or lacks a field the event needs.
  bool Next(CAvroRecord& record, std::string& reason);

 private:
  // Field positions of one record schema, found by name once.
  struct CFields {
    avro_schema_t schema = nullptr;
    int index[5] = {-1, -1, -1, -1, -1};
  };
  const CFields& FieldsOf(avro_value_t& record, CFields& cache, const char* const* names, int count);

  struct CSchemas;
  static std::shared_ptr<const CSchemas> SchemasFor(const std::string& schemaJson);

  std::shared_ptr<const CSchemas> m_schemas;
  avro_value_t m_value{};
  avro_value_t m_resolved{};  // what the datums are read into: fills m_value
  avro_reader_t m_reader = nullptr;
  const std::uint8_t* m_block = nullptr;  // the block's bytes, and where its next datum starts
  std::size_t m_blockSize = 0;
  std::size_t m_offset = 0;
  std::uint64_t m_remaining = 0;
  CFields m_event;
  CFields m_data;
};
