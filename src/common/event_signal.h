// The readiness a caller's event loop polls: an eventfd that is readable
// from a publication until the next acknowledgement, however many
// publications came between. The owner's mutex guards `raised_`; the write
// that makes the descriptor readable may follow once the mutex is released
// (so the reader does not wake only to wait for it), which is why an
// acknowledgement always reads.
#ifndef JOULEBRAKE_SRC_COMMON_EVENT_SIGNAL_H
#define JOULEBRAKE_SRC_COMMON_EVENT_SIGNAL_H

namespace jb::detail {

class EventSignal {
public:
    EventSignal() = default;
    ~EventSignal();
    EventSignal(const EventSignal &) = delete;
    EventSignal &operator=(const EventSignal &) = delete;

    // Creates the descriptor (non-blocking, close-on-exec); false when the
    // process has none left.
    bool open() noexcept;
    int fd() const noexcept { return fd_; }

    // A publication: the descriptor becomes readable, once per acknowledgement.
    void raise_locked() noexcept {
        if (mark_locked()) signal();
    }
    // The same in two steps: under the mutex, whether a write is due; then,
    // with or without it, the write.
    bool mark_locked() noexcept;
    void signal() noexcept;
    // The reader took note: not readable until the next publication.
    void clear_locked() noexcept;

private:
    int fd_ = -1;
    bool raised_ = false;
};

}  // namespace jb::detail

#endif  // JOULEBRAKE_SRC_COMMON_EVENT_SIGNAL_H
