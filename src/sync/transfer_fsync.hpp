#pragma once
// A fetched pack and its index reach the disk before the references naming
// them are written: libgit2 flushes both files and their folder when the
// transfer ends (a first clone, created while this is on, flushes its
// references too). A power cut can then leave a pack without its reference,
// never a reference to a pack that is gone (which only a fresh clone would
// repair).
//
// libgit2 holds this as one process-wide option; it is on while any of the
// station's transfers runs (a count, so overlapping transfers keep it on
// until the last ends) and off otherwise, so the station's other writes
// through libgit2 (and test fixtures writing objects one by one) do not pay
// a flush per file. The activation's file-system flush still covers the
// whole clone before the records name it.
namespace gate {

// On by default; off only to measure what the flushes cost.
void set_transfer_fsync(bool on);

class TransferFsyncScope {
 public:
  TransferFsyncScope();
  ~TransferFsyncScope();
  TransferFsyncScope(const TransferFsyncScope&) = delete;
  TransferFsyncScope& operator=(const TransferFsyncScope&) = delete;

 private:
  bool counted_ = false;
};

}  // namespace gate
