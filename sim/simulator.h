// The joulebrake device simulator: a stand-in for the electronic load that
// serves the device protocol on a real pseudo-terminal, so the library talks
// to a real tty with real termios behaviour. Used by the tests, the benchmarks
// and the joulebrake-sim program.
#ifndef JOULEBRAKE_SIM_SIMULATOR_H
#define JOULEBRAKE_SIM_SIMULATOR_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cell.h"

namespace jb::sim {

// What the device reports about itself (the capabilities reply).
struct DeviceInfo {
    std::string identity = "Joulebrake";  // the identification line
    std::string info_line_1 = "JB-150 electronic load";
    std::string info_line_2 = "fw 1.4.2 sn 000417";
    uint32_t current_limit_1_ma = 5000;
    uint32_t current_limit_2_ma = 10000;
    uint32_t voltage_limit_1_mv = 30000;
    uint32_t voltage_limit_2_mv = 60000;
    uint32_t power_limit_mw = 150000;
    uint32_t resistance_limit_ohm = 1000;
    uint32_t aux_value = 7;
};

// The source connected to the load's terminals: an open-circuit voltage
// behind an internal resistance. With battery_capacity_mah > 0 the source is
// a battery whose open-circuit voltage falls linearly from open_circuit_mv to
// empty_mv as charge is drawn. With cell.capacity_mah > 0 it is a
// lithium-ion cell (or a pack of them in series) instead, and the three
// settings before it do not apply.
struct SourceModel {
    uint32_t open_circuit_mv = 12000;
    uint32_t internal_resistance_mohm = 100;
    uint32_t battery_capacity_mah = 0;
    uint32_t empty_mv = 9000;
    CellModel cell;
    // A bench supply's current limit, 0 for none. Past it the output folds
    // back to foldback_percent of the limit and the voltage collapses.
    uint32_t current_limit_ma = 0;
    uint32_t foldback_percent = 10;
    double time_scale = 1.0;  // simulated seconds per real second
};

// How the load behaves at its limits. It never draws more current or power
// than its limits (DeviceInfo) and sets the overload bit of the limit it
// holds at; with switch_off_on_over_power it switches its input off instead
// when asked for more power, keeps the power bit set, and draws nothing until
// the next target command. Above its voltage limit it draws nothing.
struct LoadBehaviour {
    bool switch_off_on_over_power = false;
};

// One misbehaviour. It applies to commands whose first byte is `command`
// (any command when -1), to the next `count` such commands (-1: until cleared).
// overlong_line, bad_number and wrong_identity only match the commands whose
// reply they change (text commands, capabilities, identification), so with
// command -1 they wait for such a command. Bytes outside the command table
// never match.
struct Fault {
    enum class Kind {
        no_reply,          // swallow the command, answer nothing; it has no effect
        cut_short,         // send only the first `length` bytes of the reply
        slow_bytes,        // pause `gap` before every byte of the reply
        late_reply,        // send the whole reply after `gap` (set above 0.3 s)
        garbage,           // answer `length` bytes of pseudo-random garbage instead
        overlong_line,     // answer text commands with a `length`-character line
        bad_number,        // the capabilities reply's numbers are not numeric
        wrong_identity,    // the identification line is "joulebrake?" instead
        reply,             // answer exactly `bytes` instead, after `gap`
    };
    Kind kind = Kind::no_reply;
    int command = -1;
    int count = -1;
    std::chrono::milliseconds gap{0};
    std::size_t length = 0;
    std::vector<uint8_t> bytes{};  // for reply
};

// One byte the simulator received, with the time it was read.
struct Received {
    uint8_t byte;
    std::chrono::steady_clock::time_point at;
};

// The device's settings as the host left them.
struct DeviceState {
    uint32_t mode = 0;          // jb_mode of the latest target command
    uint32_t target = 0;        // its value
    bool remote = false;
    uint16_t series_resistance = 0;
    uint32_t current_ma = 0;    // what the load draws now
    uint32_t voltage_mv = 0;    // terminal voltage now
    uint8_t status = 0;
    double charge_drawn_mah = 0;   // since start, in simulated time
    double energy_drawn_mwh = 0;   // likewise
    double simulated_s = 0;        // simulated time since start
    double state_of_charge = 1.0;  // of the cell or battery; 1 for a supply
    bool switched_off = false;     // by the load itself, on over-power
    bool source_connected = true;  // false once the source has gone
};

// What the model had delivered at one moment of the simulated discharge.
struct Delivered {
    double charge_mah = 0;
    double energy_mwh = 0;
    double simulated_s = 0;  // since the simulator started
    double drawing_s = 0;    // since current first flowed
};

struct Options {
    DeviceInfo info;
    SourceModel source;
    LoadBehaviour load;
    // A symlink at this path points at the current pty slave; a replug
    // re-points it, as udev does for /dev/serial/by-id. The simulator
    // replaces only a dangling symlink (and its own), never a file or a link
    // to a port that exists, and removes the link only while it is still its
    // own. Left empty, the simulator makes one in a private directory of its
    // own: a client that keeps reopening the path after a hang-up then finds
    // nothing, never a later pseudo-terminal that happens to get the same
    // /dev/pts number.
    std::string link_path;
    // When not empty, every byte received is also appended to this file as
    // it arrives (the file is created or emptied at start), so that another
    // process can read what the device was sent.
    std::string record_path;
};

class Simulator {
public:
    // Opens a pseudo-terminal and starts serving it on a thread of its own.
    // Throws std::runtime_error when the pty cannot be set up.
    explicit Simulator(Options options = {});
    ~Simulator();  // stops serving, closes the pty, removes link_path
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // The path a client opens: the link.
    std::string path() const;
    std::string slave_path() const;  // the latest pty's, even when hung up

    // Faults, checked in the order they were added; the first that matches
    // a command decides its reply.
    void add_fault(const Fault &fault);
    void clear_faults();

    // The cable is pulled: the pty master is closed (the client's reads fail
    // with EIO or see end of file, its writes fail with EIO) and link_path is
    // removed.
    void hang_up();
    // The cable is plugged in again: a new pty, link_path pointing at it.
    // Throws std::runtime_error when the pty cannot be set up. Without a
    // hang_up() first, the old pty is hung up.
    void replug();

    // Every byte received since start or the last clear_received().
    std::vector<Received> received_log() const;
    std::vector<uint8_t> received() const;
    void clear_received();
    // Waits until at least n bytes have been received; false on timeout.
    bool wait_for_received(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until at least n reply bytes have been written to the port since
    // start (all ptys together); false on timeout.
    bool wait_for_sent(std::size_t n, std::chrono::milliseconds timeout) const;

    // The number of commands answered or swallowed so far; bytes outside the
    // command table are not counted.
    std::size_t commands_seen() const;

    DeviceState state() const;

    // What had been drawn when the terminal voltage, with current flowing,
    // first fell to mv or below; nothing when it has not yet. The model's
    // own figure, to compare a measured capacity with.
    std::optional<Delivered> delivered_at(uint32_t mv) const;
    // What had been drawn when the first report frame showing mv or less,
    // with current flowing, was sent: the model at that report's own time,
    // to compare with what a host integrated up to the report it saw.
    std::optional<Delivered> reported_at(uint32_t mv) const;

    // Changes to the source while it serves: the open-circuit voltage of the
    // plain source (a dip, a sag), and the source going away (the terminals
    // read 0 V) or coming back.
    void set_open_circuit_mv(uint32_t mv);
    void set_source_connected(bool connected);

    // Another source from now on (a charge drawn so far is kept).
    void set_source(const SourceModel &source);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace jb::sim

#endif  // JOULEBRAKE_SIM_SIMULATOR_H
