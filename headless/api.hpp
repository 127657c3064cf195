#pragma once

// The agent API: turns one request (method, target, body) into one reply
// (status, JSON body). The HTTP server in front of it only moves bytes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "headless/backlink_index.hpp"
#include "headless/editor_state.hpp"
#include "headless/kept_listing.hpp"
#include "headless/memory_budget.hpp"
#include "headless/note_links.hpp"
#include "headless/note_read.hpp"
#include "headless/note_write.hpp"
#include "headless/vault.hpp"

namespace ledrix::headless {

struct ApiConfig {
  std::string version;         // reported by /v1/info and in the discovery file
  std::string token;           // the bearer token every request must carry
  bool write_enabled = false;  // /v1/write answers 403 without it
  unsigned search_threads = 2;
  std::uint64_t max_note_bytes = std::uint64_t{256} << 20;  // the largest note one request may hold
  std::chrono::milliseconds search_timeout{10000};          // the time one search may take
  std::uint64_t cache_bytes = std::uint64_t{1} << 30;       // note texts kept in memory; 0: none
};

// A reply's body made piece by piece as the socket takes it, so that a large
// reply never stands whole in memory: a piece is made only once the one
// before it is written. What the body holds while it is sent (its piece's
// buffer, a text it escapes) was charged to the memory budget when it was
// made, and is given back when it ends.
class ReplyPieces {
 public:
  ReplyPieces() = default;
  ReplyPieces(const ReplyPieces&) = delete;
  ReplyPieces& operator=(const ReplyPieces&) = delete;
  virtual ~ReplyPieces() = default;
  // The length of the whole body, known before its first piece.
  virtual std::uint64_t size() const = 0;
  // The next piece, valid until the next call; empty once every byte is given.
  virtual std::string_view next() = 0;
};

struct ApiReply {
  unsigned status = 200;
  std::string body;   // JSON text
  std::string allow;  // the Allow header of a 405
  // When set, the body in pieces in place of `body` (which is then empty).
  std::shared_ptr<ReplyPieces> pieces = nullptr;

  // Makes a body in pieces whole: the pieces joined into `body`.
  void join();
};

// True for a Host header that names this machine's loopback interface by
// address or by name ("127.0.0.1" or "localhost", with or without a port).
bool is_loopback_host(std::string_view host);

// Compares the two texts in time that depends on their lengths only.
bool constant_time_equal(std::string_view a, std::string_view b);

class Api {
 public:
  Api(std::vector<Vault> vaults, EditorState& editor, ApiConfig config);

  // The reply that refuses a request before its body is read: a foreign
  // Host header (403) or a missing or wrong bearer token (401).
  std::optional<ApiReply> refuse(std::string_view host, std::string_view authorization) const;

  // Where a request runs: on the thread that serves connections (answers
  // from memory), on the pool for requests that read or write files, or on
  // the pool for searches, so that neither a long search nor a large read
  // stalls a ping.
  enum class Pool { here, files, searches };

  // The pool of a request for `target` (with or without its query), from
  // its endpoint's row of the route table; here for an unknown endpoint.
  static Pool pool_of(std::string_view target);

  // `stop` is requested when the reply is no longer wanted (the client went
  // away, the server is stopping); heavy work then ends early. The reply's
  // body is whole.
  ApiReply handle(std::string_view method, std::string_view target, std::string_view body, std::stop_token stop = {});
  // As handle, for the server: the large replies (a read, a search, a
  // listing of notes) come in pieces, and what they hold is charged to
  // `memory` before it is used; one that does not fit is refused (503).
  ApiReply serve(std::string_view method, std::string_view target, std::string_view body, std::stop_token stop,
                 MemoryBudget& memory);

  // The note an edit names, and how: the members every edit's body carries
  // (public so that the reading of a body can name it).
  struct EditRequest {
    std::string vault;
    std::string path;
    bool force = false;
    std::optional<std::string> if_revision;
  };

  // The vaults as they were opened: their ids, names and paths.
  const std::vector<Vault>& vaults() const { return vaults_; }
  // The vault `id` as its path leads now (see ServedVault): not_found for an
  // unknown id, unavailable when its folder is gone.
  Result<std::shared_ptr<const Vault>> find_vault(std::string_view id) const;

 private:
  // One request as the handlers see it; defined with the query reader.
  struct Request;
  using Handler = ApiReply (Api::*)(const Request&);
  struct Route {
    std::string_view path;
    std::string_view method;  // the one method it answers
    Pool pool;                // where it runs
    Handler handler;
  };
  // The route of `path` (no query); nothing for an unknown endpoint.
  static const Route* find_route(std::string_view path);

  ApiReply ping(const Request&);
  ApiReply info(const Request&);
  ApiReply list_vaults(const Request&);
  ApiReply notes(const Request& request);
  ApiReply read(const Request& request);
  ApiReply outline(const Request& request);
  ApiReply search(const Request& request);
  ApiReply active_note(const Request&);
  ApiReply tabs(const Request&);
  ApiReply selection(const Request&);
  ApiReply recent(const Request&);
  ApiReply write(const Request& request);
  ApiReply paths(const Request& request);
  ApiReply links(const Request& request);
  ApiReply backlinks(const Request& request);
  ApiReply tags(const Request& request);
  ApiReply tagged(const Request& request);
  ApiReply properties(const Request& request);
  ApiReply move(const Request& request);
  ApiReply trash(const Request& request);
  ApiReply section(const Request& request);
  ApiReply lines(const Request& request);
  ApiReply replace(const Request& request);
  ApiReply patch(const Request& request);

  struct WriteRequest {
    std::string op;
    std::string content;
    bool force = false;
    std::optional<std::string> if_revision;  // the revision the write expects the note to have
    NoteRef ref;
  };
  Result<WriteRequest> parse_write(std::string_view body) const;
  // Each returns the revision of the text written.
  Result<std::string> create(const Vault& vault, const WriteRequest& w);
  Result<std::string> update(const Vault& vault, const WriteRequest& w);

  // An edit of one existing note: `change` turns the note's text (its live
  // buffer with force, else the file) into the new one. Reads, changes and
  // writes under the note's write lock, writing only when the text it read
  // is still there; returns the new text's revision.
  using Change = std::function<Result<std::string>(const std::string& text)>;
  Result<std::string> edit_note(const EditRequest& e, const Change& change, const std::stop_token& stop);
  // The text a write of `ref` works on: the live buffer with force, else
  // the file of `t`.
  Result<std::string> text_to_edit(const NoteRef& ref, const WriteTarget& t, bool force);

  // The text the app shows for a note: its unsaved buffer, else the file.
  Result<std::string> note_text(const Vault& vault, const std::string& path, bool& dirty,
                                const std::stop_token& stop = {});

  // The vault and the text of the note that a read or an outline names: its
  // unsaved buffer, else the file's text as read_note_text gives it (the
  // cache's shared copy or the read's own buffer, never copied). A buffer or
  // a text read from disk is charged to the request's memory budget while it
  // is held; the cache's copy counts against the cache's budget.
  struct NoteInRequest {
    std::shared_ptr<const Vault> vault;
    std::string path;
    std::optional<std::string> buffer;  // the unsaved buffer, when there is one
    NoteText file;                      // else the file's text
    MemoryCharge charge;

    bool dirty() const { return buffer.has_value(); }
    std::string_view text() const { return buffer ? std::string_view(*buffer) : file.bytes(); }
    // The outline's headings and the links of the text: those kept with the
    // cache's copy when the text is (or equals) that, else made now.
    std::shared_ptr<const Result<std::vector<Heading>>> headings(const std::stop_token& stop) const;
    std::shared_ptr<const Result<NoteLinks>> links(const std::stop_token& stop) const;
  };
  Result<NoteInRequest> requested_note(const Request& request);

  // The index of the vault's notes as listed now: the one kept while the
  // listing is as it was, else a new one, kept in its place. While the
  // cache's folders are as it kept them, the listing is theirs and the
  // vault is not walked.
  std::shared_ptr<const NoteIndex> note_index(const Vault& vault);
  // The vault's backlink index, made on first need and kept.
  BacklinkIndex& backlink_index(const Vault& vault);
  // The vaults a request names by its "vault" parameter, else all of them.
  Result<std::vector<std::shared_ptr<const Vault>>> vaults_in(const Request& request) const;

  struct MoveStep;
  struct MovePlan;
  Result<MovePlan> plan_move(const Vault& vault, const std::string& from, const std::string& to,
                             const std::stop_token& stop);
  Result<void> rewrite_note(const Vault& vault, const MoveStep& step);
  // 409 when a note that a move changes has unsaved edits.
  Result<void> refuse_unsaved(const Vault& vault, const std::string& from, const std::string& to,
                              const std::vector<MoveStep>& steps);
  // Rewrites the notes of a move that is done, and answers with them.
  ApiReply finish_move(const Vault& vault, const std::string& to, const std::vector<MoveStep>& steps);

  std::vector<Vault> vaults_;
  std::vector<std::unique_ptr<ServedVault>> served_;  // one for each of vaults_
  EditorState& editor_;
  ApiConfig config_;
  std::string expected_authorization_;
  WriteLocks locks_;
  std::mutex indexes_mutex_;
  // An index with the kept folders its listing was made of, when it was.
  struct KeptIndex {
    std::shared_ptr<const NoteIndex> index;
    std::optional<KeptListing> listing;
  };
  std::map<std::string, KeptIndex, std::less<>> indexes_;  // by vault id
  std::map<std::string, std::unique_ptr<BacklinkIndex>, std::less<>>
      backlink_indexes_;  // by vault id, under indexes_mutex_
  // The threads of the walks over a vault's notes: backlinks, tags, moves.
  WalkPool walks_{config_.search_threads};
};

}  // namespace ledrix::headless
