// Racecheck and initcheck of dynamic shared memory: a word that one thread
// writes and another reads or writes between the same two barriers, and a
// read of a word that no thread of the block wrote.
#include <cstddef>
#include <string>

#include "internal.h"

namespace emu::internal {

// Splits each shared-memory access into 4-byte words and compares each word with its record: the
// last writer and up to two readers, stamped with the stretch of their access. A record counts
// towards a race only while its stamp equals the current stretch, so a new stretch retires old
// records without clearing them. Hazards found go through one per-launch counter that limits the
// reports.
bool shared_checks = true;

void Launch::hazard(const std::string& text) {
  constexpr int kShown = 8;
  if (hazards < kShown) report(text);
  // The count runs on past kShown, so equality holds once: hazards 1 to 8 are reported and this
  // note follows the eighth.
  if (++hazards == kShown) report(format("kernel %s: further shared-memory hazards of this launch not shown", kernel));
}

void Launch::check_shared_word(size_t word, bool write) {
  WordAccess& w = word_access[word];
  const int me = current;
  const unsigned byte = static_cast<unsigned>(word * 4);
  if (write) {
    if (w.write_stretch == stretch && w.writer != me) {
      hazard(format("racecheck: %s writes shared byte %u, which %s wrote since the last barrier", where(me).c_str(),
                    byte, thread_name(w.writer).c_str()));
    } else if (w.read_stretch == stretch && (w.reader != me || w.other_reader >= 0)) {
      const int other = w.reader != me ? w.reader : w.other_reader;
      hazard(format("racecheck: %s writes shared byte %u, which %s read since the last barrier", where(me).c_str(),
                    byte, thread_name(other).c_str()));
    }
    // Recorded even after a hazard, so later accesses are compared with the latest writer.
    w.write_stretch = stretch;
    w.writer = me;
    return;
  }
  // A stamp from before the block's first stretch counts as no write at all.
  if (w.write_stretch < block_first_stretch) {
    hazard(format("initcheck: %s reads shared byte %u, which no thread of the block has written",
                  where(me).c_str(), byte));
  } else if (w.write_stretch == stretch && w.writer != me) {
    hazard(format("racecheck: %s reads shared byte %u, which %s wrote since the last barrier", where(me).c_str(),
                  byte, thread_name(w.writer).c_str()));
  }
  // Two distinct readers are enough to find one that is not the writer: after threads 3 and 5
  // read, a write by 3 is matched with 5, and a write by 5 with 3.
  if (w.read_stretch != stretch) {
    w.read_stretch = stretch;
    w.reader = me;
    w.other_reader = -1;
  } else if (w.reader != me && w.other_reader < 0) {
    w.other_reader = me;
  }
}

}  // namespace emu::internal

void emu::detail::shared_access(const void* address, size_t bytes, bool write) {
  emu::internal::Launch& launch = *emu::internal::active;
  // An empty table means this launch is not checked.
  if (launch.word_access.empty()) return;
  const ptrdiff_t offset = static_cast<const char*>(address) - static_cast<const char*>(shared_memory);
  // Beyond the array the access itself faults.
  if (offset < 0 || static_cast<size_t>(offset) + bytes > launch.shared_bytes) return;
  // Both end words are included: 4 bytes at offset 6 cover words 1 to 9 / 4 = 2.
  for (size_t word = offset / 4; word <= (offset + bytes - 1) / 4; ++word) launch.check_shared_word(word, write);
}

// Sets the flag alone; shared_access goes by the launch's table and does not read it.
void emu::set_shared_memory_checks(bool enabled) { emu::internal::shared_checks = enabled; }
