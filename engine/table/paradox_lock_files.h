// The Paradox lock files beside a table, and how a change of the table
// treats them: it refuses to start while another program holds a lock on
// one of them, and holds them itself until the change is over.
//
// What is known of these files (sources in brackets):
//
//   PDOXUSRS.LCK  one in every folder whose tables a program of the
//                 Paradox 4 protocol (the BDE, Database Desktop, Paradox 4
//                 and later) has open; it names the network control file
//                 that controls the folder and holds the folder's table and
//                 record locks. The user names are not in it but in the
//                 network control file. [TI 3160 / TI 1437D, LockDump READ.ME]
//                 A program that cannot write it treats the folder as
//                 read-only; one prepared in advance (a persistent lock on
//                 the pseudo table PARADOX.DRO) is how tables on a CD are
//                 shared. [TI 3160 tips, Delphi read-only media notes]
//   PARADOX.LCK   the folder lock of the Paradox 3.5 protocol; the BDE
//                 creates and holds it as well, so that programs of the
//                 older protocol see the folder as in use and keep out.
//                 [TI 3160]
//   T.LCK         the table's own lock file of the Paradox 3.5 / Engine 2
//                 protocol, beside T.DB. [TI 3160, LockDump READ.ME]
//   PDOXUSRS.NET  the network control file: the list of sessions, in the
//                 folder the BDE configuration names as its NET DIR (often
//                 not the database folder), shared by every user; a stale
//                 PDOXUSRS.LCK that names another one makes the BDE stop
//                 with "Directory is controlled by other .NET file."
//                 [TI 3160, TI 1000, Novell TID 1203264]
//
// The programs coordinate through the operating system's byte-range locks
// on these files, which is why a file server must not cache them for its
// clients (opportunistic locks off). [Novell TID 1203264, Samba locking
// notes] Which byte ranges they lock, and the binary layout of the entries,
// are not publicly documented; Paradox 4 entries hold group locks that
// carry key values of linked detail records. [LockDump READ.ME] A lock
// file without a live lock is common after a crash and harmless while
// nobody uses the folder; such files are routinely deleted. [Delphi code
// corpus]
//
// So the engine does not read or write the entries, and neither creates
// nor removes a lock file. Before a change it looks at the folder's
// PDOXUSRS.LCK and PARADOX.LCK and the table's T.LCK (any letter case):
// any lock another program holds on any range of one of them (on POSIX
// also a flock(), as a file server may map its clients' locks) means a
// Paradox program is at work there, and the change is refused. Otherwise
// it takes an exclusive lock over the whole range of each of them, which
// conflicts with every range a Paradox program could lock there, and keeps
// it until the change ends: a Paradox program that starts meanwhile cannot
// take its locks and keeps out (on Windows, where byte-range locks are
// mandatory, it cannot even read them). One that starts while there is no
// PDOXUSRS.LCK creates its own and is not kept out by this; the .DB's own
// lock keeps out only programs that lock it. PDOXUSRS.NET is left alone: a
// lock there only says a session runs somewhere, and holding it would keep
// every session out, not only the ones that use this table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/result.h"

namespace engine {

class FileSystem;

// The lock files held for one open; released when it is destroyed.
class ParadoxLockHold {
 public:
  struct Held;
  explicit ParadoxLockHold(std::vector<std::shared_ptr<Held>> held) : held_(std::move(held)) {}
  ~ParadoxLockHold();
  ParadoxLockHold(const ParadoxLockHold&) = delete;
  ParadoxLockHold& operator=(const ParadoxLockHold&) = delete;

 private:
  std::vector<std::shared_ptr<Held>> held_;
};

// The lock file names looked at for table `stem`, lower case: the folder's
// two and the table's own.
std::vector<std::string> ParadoxLockFileNames(const std::string& stem);

// Refuses with kFileBusy ("Table: " + db_path, "another Paradox program
// holds a lock on NAME") when another process holds a lock on one of the
// lock files of `stem` in `folder`; otherwise holds every one present
// under an exclusive whole-range lock and hands the hold to *out. Lock
// files this process already holds (another table of the folder being
// changed at the same time) are shared, not locked twice. A lock file this
// process may not open for writing is only looked at. On failure nothing
// is held.
Result HoldParadoxLockFiles(FileSystem& fs, const std::string& folder, const std::string& stem,
                            const std::string& db_path, std::unique_ptr<ParadoxLockHold>* out);

}  // namespace engine
