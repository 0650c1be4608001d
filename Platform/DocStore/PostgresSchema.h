// The tables and server-side functions of the PostgreSQL back-end, made in the schema that the
// endpoint's search path names. Kept apart from the client code so that the benchmark's direct
// SQL and the store can be read side by side.
//
// Layout: a container row carries the feed counter. Every write bumps it inside the write's own
// transaction, so the counter row's lock orders the commits of one container: a write that took
// number n commits (and is visible) before the next can take n+1, and a reader that reads "after
// n in number order" never skips a write that commits later. The feed table keeps each committed
// version (a tombstone for a delete) once; the documents table points at the live version, so a
// body is stored once per write, not twice.
//
// Feed records every known reader of the container has passed are dropped, as the embedded
// store drops them, except a version a document row still points at (it holds the live body). A
// reader seen for the first time starts at the end, so nobody can ask for a dropped record again.
// Two moments drop them: a reader's save drops what it was the last to pass (PostgresStore.cpp),
// and a write drops the version it supersedes when every reader has passed that already.
//
// The functions take every value as a bound parameter and use only static SQL: no statement is
// ever put together from document text.
#pragma once

namespace docstore::pg {

// Raised by the schema when it changes in a way older clients cannot use. 2: a write drops the
// version it supersedes once every reader has passed it. 3: a batch of creates is one call.
constexpr int kSchemaVersion = 3;

// Run inside one transaction that holds the schema's advisory lock.
constexpr const char* kSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS docstore_meta (
  version integer NOT NULL
);
CREATE TABLE IF NOT EXISTS docstore_containers (
  name     text COLLATE "C" PRIMARY KEY,
  pk_path  text NOT NULL,
  lsn      bigint NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS docstore_feed (
  container text COLLATE "C" NOT NULL,
  lsn       bigint NOT NULL,
  id        text COLLATE "C" NOT NULL,
  pk        text COLLATE "C" NOT NULL,
  etag      text NOT NULL,
  ts        bigint NOT NULL,
  body      jsonb,
  PRIMARY KEY (container, lsn)
);
CREATE TABLE IF NOT EXISTS docstore_documents (
  container text COLLATE "C" NOT NULL,
  pk        text COLLATE "C" NOT NULL,
  id        text COLLATE "C" NOT NULL,
  etag      text NOT NULL,
  lsn       bigint NOT NULL,
  ts        bigint NOT NULL,
  PRIMARY KEY (container, pk, id)
);
CREATE TABLE IF NOT EXISTS docstore_readers (
  container text COLLATE "C" NOT NULL,
  reader    text COLLATE "C" NOT NULL,
  lsn       bigint NOT NULL,
  PRIMARY KEY (container, reader)
);
CREATE TABLE IF NOT EXISTS docstore_locks (
  container text COLLATE "C" NOT NULL,
  id        text COLLATE "C" NOT NULL,
  holder    text NOT NULL,
  etag      text NOT NULL,
  data      jsonb NOT NULL,
  expires   timestamptz NOT NULL,
  PRIMARY KEY (container, id)
);

-- One document write: 'create', 'upsert', 'replace' or 'delete'. status 0 written, 1 not found,
-- 2 conflict (the id exists for a create, or the If-Match etag differs). The document row is
-- written (and so locked) before the counter, and the counter is the last row taken: a write
-- holds the container's counter only for the rest of its transaction, and two writes never wait
-- on each other in opposite orders.
CREATE OR REPLACE FUNCTION docstore_write(p_container text, p_op text, p_pk text, p_id text,
                                          p_body jsonb, p_if_match text, p_etag text)
RETURNS TABLE (status integer, lsn bigint, ts bigint)
LANGUAGE plpgsql AS $$
DECLARE
  v_ts  bigint := floor(extract(epoch FROM clock_timestamp()));
  v_lsn bigint;
  v_old bigint;  -- the feed record of the version this write supersedes
BEGIN
  IF p_op = 'create' THEN
    INSERT INTO docstore_documents VALUES (p_container, p_pk, p_id, p_etag, 0, v_ts)
      ON CONFLICT ON CONSTRAINT docstore_documents_pkey DO NOTHING;
  ELSIF p_op = 'upsert' THEN
    INSERT INTO docstore_documents AS d VALUES (p_container, p_pk, p_id, p_etag, 0, v_ts)
      ON CONFLICT ON CONSTRAINT docstore_documents_pkey
      DO UPDATE SET etag = excluded.etag, ts = excluded.ts;
  ELSIF p_op = 'replace' THEN
    UPDATE docstore_documents AS d SET etag = p_etag, ts = v_ts
      WHERE d.container = p_container AND d.pk = p_pk AND d.id = p_id
        AND (p_if_match IS NULL OR d.etag = p_if_match);
  ELSIF p_op = 'delete' THEN
    DELETE FROM docstore_documents AS d
      WHERE d.container = p_container AND d.pk = p_pk AND d.id = p_id
        AND (p_if_match IS NULL OR d.etag = p_if_match)
      RETURNING d.lsn INTO v_old;
  ELSE
    RAISE EXCEPTION 'unknown document write %', p_op;
  END IF;
  IF NOT FOUND THEN
    IF p_op = 'create' THEN
      RETURN QUERY SELECT 2, NULL::bigint, NULL::bigint;
    ELSE
      RETURN QUERY SELECT CASE WHEN EXISTS (SELECT 1 FROM docstore_documents AS d
                                            WHERE d.container = p_container AND d.pk = p_pk AND d.id = p_id)
                          THEN 2 ELSE 1 END, NULL::bigint, NULL::bigint;
    END IF;
    RETURN;
  END IF;
  UPDATE docstore_containers AS c SET lsn = c.lsn + 1 WHERE c.name = p_container RETURNING c.lsn INTO v_lsn;
  IF NOT FOUND THEN
    -- Undoes the document row written above.
    RAISE EXCEPTION 'no container %', p_container USING ERRCODE = 'KV404';
  END IF;
  INSERT INTO docstore_feed VALUES (p_container, v_lsn, p_id, p_pk, p_etag, v_ts,
                                    CASE WHEN p_op = 'delete' THEN NULL ELSE p_body END);
  IF p_op <> 'delete' THEN
    UPDATE docstore_documents AS d SET lsn = v_lsn
      FROM (SELECT o.lsn FROM docstore_documents AS o
              WHERE o.container = p_container AND o.pk = p_pk AND o.id = p_id) AS old
      WHERE d.container = p_container AND d.pk = p_pk AND d.id = p_id
      RETURNING old.lsn INTO v_old;
  END IF;
  -- The superseded version is now only the feed's; a reader that has not passed it yet drops it
  -- with its save instead. A version of a create (number 0) was never in the feed.
  IF v_old > 0 AND v_old <= (SELECT min(r.lsn) FROM docstore_readers AS r WHERE r.container = p_container) THEN
    DELETE FROM docstore_feed AS f WHERE f.container = p_container AND f.lsn = v_old;
  END IF;
  PERFORM pg_notify('docstore_feed', current_schema() || '/' || p_container);
  RETURN QUERY SELECT 0, v_lsn, v_ts;
END $$;

-- A batch of creates in one call: p_docs is a JSON array of [pk, id, etag, body]. The documents
-- that are not there yet are written as docstore_write's creates would write them one after the
-- other, in the batch's order: document rows first, then the counter moved once by their number,
-- then their feed records (consecutive numbers) and the rows' pointers. One call in place of one
-- per document: a batch of a few hundred small documents spent most of its time in round trips
-- and in starting the function again for each. The answer names every document that was there
-- already (an earlier call's, or an earlier one of this batch), with its stored body, for the
-- caller to compare.
CREATE OR REPLACE FUNCTION docstore_create_all(p_container text, p_docs jsonb)
RETURNS TABLE (o_n bigint, o_body text)
LANGUAGE plpgsql AS $$
DECLARE
  v_ts     bigint := floor(extract(epoch FROM clock_timestamp()));
  v_pks    text[];
  v_ids    text[];
  v_etags  text[];
  v_bodies jsonb[];
  v_made   bigint[];
  v_rows   tid[];
  v_count  integer;
  v_last   bigint;
  v_guess  bigint;
  v_i      bigint;
BEGIN
  SELECT array_agg(e.d->>0 ORDER BY e.i), array_agg(e.d->>1 ORDER BY e.i), array_agg(e.d->>2 ORDER BY e.i),
         array_agg(e.d->3 ORDER BY e.i)
    INTO v_pks, v_ids, v_etags, v_bodies
    FROM jsonb_array_elements(p_docs) WITH ORDINALITY AS e(d, i);
  IF v_ids IS NULL THEN
    RETURN;
  END IF;
  -- The rows are written pointing where their versions will go if the counter does not move
  -- before this call takes it (read here, not yet taken: the counter is the last row a write
  -- takes) and every document is new; otherwise they are set right below. Nobody sees them
  -- before the commit.
  SELECT c.lsn INTO v_guess FROM docstore_containers AS c WHERE c.name = p_container;
  v_guess := coalesce(v_guess, 0);
  -- In the batch's order, so that a repeated id keeps its first occurrence; the etags, new for
  -- every document, tell which occurrence was written.
  WITH made AS (
    INSERT INTO docstore_documents (container, pk, id, etag, lsn, ts)
      SELECT p_container, b.pk, b.id, b.etag, v_guess + b.i, v_ts
        FROM unnest(v_pks, v_ids, v_etags) WITH ORDINALITY AS b(pk, id, etag, i) ORDER BY b.i
      ON CONFLICT ON CONSTRAINT docstore_documents_pkey DO NOTHING
      RETURNING docstore_documents.etag, docstore_documents.ctid)
  SELECT coalesce(array_agg(b.i ORDER BY b.i), '{}'), coalesce(array_agg(made.ctid ORDER BY b.i), '{}')
    INTO v_made, v_rows
    FROM made JOIN unnest(v_etags) WITH ORDINALITY AS b(etag, i) ON b.etag = made.etag;
  v_count := cardinality(v_made);
  IF v_count > 0 THEN
    UPDATE docstore_containers AS c SET lsn = c.lsn + v_count WHERE c.name = p_container RETURNING c.lsn INTO v_last;
    IF NOT FOUND THEN
      -- Undoes the document rows written above.
      RAISE EXCEPTION 'no container %', p_container USING ERRCODE = 'KV404';
    END IF;
    INSERT INTO docstore_feed
      SELECT p_container, v_last - v_count + u.k, v_ids[u.m], v_pks[u.m], v_etags[u.m], v_ts, v_bodies[u.m]
        FROM unnest(v_made) WITH ORDINALITY AS u(m, k);
    -- When the guess missed, the rows just written are set by their places, never found by a
    -- join on the key, which the planner may make a scan of the whole container (its statistics
    -- lag behind a table that grows this fast).
    IF v_last - v_count <> v_guess OR v_count < cardinality(v_ids) THEN
      UPDATE docstore_documents AS d SET lsn = v_last - v_count + array_position(v_rows, d.ctid)
        WHERE d.ctid = ANY (v_rows);
    END IF;
    PERFORM pg_notify('docstore_feed', current_schema() || '/' || p_container);
  END IF;
  IF v_count < cardinality(v_ids) THEN
    FOR v_i IN SELECT b.i FROM generate_series(1, cardinality(v_ids)) AS b(i) WHERE b.i <> ALL (v_made) LOOP
      o_n := v_i;
      SELECT f.body::text INTO o_body FROM docstore_documents AS d
        JOIN docstore_feed AS f ON f.container = d.container AND f.lsn = d.lsn
        WHERE d.container = p_container AND d.pk = v_pks[v_i] AND d.id = v_ids[v_i];
      RETURN NEXT;
    END LOOP;
  END IF;
END $$;

-- One lock claim, atomic: free or expired, the claimant takes it with p_etag; its own live lock
-- gets a new lease and keeps etag and data; another's live lock is left as it is. The lease runs
-- on this server's clock, the one clock every host shares.
CREATE OR REPLACE FUNCTION docstore_claim(p_container text, p_id text, p_holder text, p_data jsonb,
                                          p_etag text, p_lease_ms bigint)
RETURNS TABLE (granted boolean, holder text, etag text, data text, expires_ms bigint)
LANGUAGE plpgsql AS $$
DECLARE
  cur docstore_locks%ROWTYPE;
  v_now timestamptz;
  v_expires timestamptz;
BEGIN
  LOOP
    v_now := clock_timestamp();
    v_expires := v_now + p_lease_ms * interval '1 millisecond';
    SELECT * INTO cur FROM docstore_locks AS l WHERE l.container = p_container AND l.id = p_id FOR UPDATE;
    IF NOT FOUND THEN
      INSERT INTO docstore_locks VALUES (p_container, p_id, p_holder, p_etag, p_data, v_expires)
        ON CONFLICT ON CONSTRAINT docstore_locks_pkey DO NOTHING;
      IF FOUND THEN
        RETURN QUERY SELECT true, p_holder, p_etag, p_data::text,
                            floor(extract(epoch FROM v_expires) * 1000)::bigint;
        RETURN;
      END IF;
      -- Another claimant inserted first: look at its row.
      CONTINUE;
    END IF;
    IF cur.expires <= v_now THEN
      UPDATE docstore_locks AS l SET holder = p_holder, etag = p_etag, data = p_data, expires = v_expires
        WHERE l.container = p_container AND l.id = p_id;
      RETURN QUERY SELECT true, p_holder, p_etag, p_data::text,
                          floor(extract(epoch FROM v_expires) * 1000)::bigint;
    ELSIF cur.holder = p_holder THEN
      UPDATE docstore_locks AS l SET expires = v_expires WHERE l.container = p_container AND l.id = p_id;
      RETURN QUERY SELECT true, cur.holder, cur.etag, cur.data::text,
                          floor(extract(epoch FROM v_expires) * 1000)::bigint;
    ELSE
      RETURN QUERY SELECT false, cur.holder, cur.etag, cur.data::text,
                          floor(extract(epoch FROM cur.expires) * 1000)::bigint;
    END IF;
    RETURN;
  END LOOP;
END $$;
)sql";

}  // namespace docstore::pg
