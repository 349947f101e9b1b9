// The readiness a caller's event loop polls: an eventfd that is readable
// from a publication until the next acknowledgement, however many
// publications came between. The owner's mutex guards both operations, so
// the descriptor's state and `raised_` always agree.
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
    void raise_locked() noexcept;
    // The reader took note: not readable until the next publication.
    void clear_locked() noexcept;

private:
    int fd_ = -1;
    bool raised_ = false;
};

}  // namespace jb::detail

#endif  // JOULEBRAKE_SRC_COMMON_EVENT_SIGNAL_H
