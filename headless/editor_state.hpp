#pragma once

// What the desktop app's editor would know: open tabs, the active note,
// unsaved buffers, the selection, and the notes used recently through the
// API. A headless server has no editor, so start-up options fill it in; the
// API reads it and writes keep it consistent. All members are thread-safe.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledrix::headless {

struct NoteRef {
  std::string vault_id;
  std::string path;  // relative to the vault, as the API names it
  bool operator==(const NoteRef&) const = default;
};

class EditorState {
 public:
  static constexpr std::size_t RECENT_LIMIT = 50;

  // Opens the note in a tab unless it has one; tabs keep their order.
  void open_tab(const NoteRef& note);
  // Opens the note in a tab and makes it the active one.
  void set_active(const NoteRef& note);
  // Gives the note (opened in a tab) an unsaved buffer holding `buffer`.
  void set_unsaved(const NoteRef& note, std::string buffer);
  // Selects the first occurrence of `text` in `content`, the active note's
  // text; false when there is no active note or `text` does not occur.
  bool select(std::string_view text, std::string_view content);

  std::optional<NoteRef> active() const;
  bool is_open(const NoteRef& note) const;
  // The unsaved buffer of the note, when it has one.
  std::optional<std::string> unsaved(const NoteRef& note) const;
  // Marks the note as just read or written through the API.
  void used(const NoteRef& note);
  // The note was written through the API: its buffer now holds the new text
  // (no unsaved edits any more) and a selection in it is dropped.
  void saved(const NoteRef& note);
  // The note moved to `to`: its tab (in its place), the active note, the
  // selection and the recent notes name it by its new path. A tab that
  // `to` had already is closed.
  void moved(const NoteRef& from, const NoteRef& to);
  // The note is gone (deleted into the trash): its tab is closed as a user
  // closes one (when it was the active one, the tab that takes its place
  // becomes active, else the one before it), its buffer and a selection in
  // it are dropped, and it leaves the recent notes.
  void closed(const NoteRef& note);

  // JSON replies.
  std::string tabs_json() const;       // [{"vaultId","relativePath","active","dirty"}]
  std::string selection_json() const;  // {"vaultId","relativePath","text","from","to"} or null
  std::string recent_json() const;     // [{"vaultId","relativePath"}], newest first

 private:
  struct Tab {
    NoteRef note;
    std::optional<std::string> buffer;
  };
  struct Position {
    std::size_t line = 1;    // 1-based
    std::size_t column = 1;  // 1-based, in Unicode code points
  };
  struct Selection {
    NoteRef note;
    std::string text;
    Position from;
    Position to;
  };

  Tab* find(const NoteRef& note);
  // Closes the tab at `at`, with the rules of closed().
  void close_tab(std::size_t at);
  const Tab* find(const NoteRef& note) const;
  static Position position_of(std::string_view content, std::size_t offset);

  mutable std::mutex mutex_;
  std::vector<Tab> tabs_;
  std::optional<std::size_t> active_;
  std::optional<Selection> selection_;
  std::deque<NoteRef> recent_;
};

}  // namespace ledrix::headless
