// The procedures the server runs.
#include "procedure_runs.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "controller_json.h"
#include "procedure_descriptions.h"
#include "procedure_tables.h"
#include "sample_shape.h"

namespace jb::serve {
namespace {

using host::JsonObject;

// Starts, follows and ends battery procedures on loads, with one thread for each started run.
// start() refuses or records the run in the history, starts the library's procedure and hands it
// to a thread in follow(), which moves samples into the history, publishes progress and at the end
// stores the result. The map of latest runs and the closing of handles are guarded by mutex_, and
// each run's progress text by its own mutex. follow() never takes mutex_, because start() and the
// destructor join its thread while they hold it.
constexpr std::size_t kDrainBatch = 256;

// The history's status of an ending.
const char *run_status(jb_end_reason reason) {
    // Only a cancel and the two failures are singled out. Any other reason, including one added
    // later, is recorded as "done" by the default.
    switch (reason) {
    case JB_END_CANCELLED: return "cancelled";
    case JB_END_FAILED:
    case JB_END_LINK_LOST: return "failed";
    default: return "done";
    }
}

// The result with the tables of its kind.
JsonObject result_json(const jb_procedure_result &r, const host::ProcedureTables &tables) {
    JsonObject result;
    result.add_text("end_reason", jb_end_reason_name(r.end_reason))
        .add_text("end_text", jb_end_reason_text(r.end_reason))
        .add_text("error", r.error)
        .add_text("error_kind", jb_error_kind_name(r.error_kind))
        .add_bool("load_safe", r.load_safe)
        .add_milli("duration_s", r.duration_ms)
        .add_fixed("charge_mah", r.charge_mah, 3)
        .add_fixed("energy_wh", r.energy_wh, host::kEnergyDecimals)
        .add_milli("average_voltage_v", r.average_voltage_mv);
    // The key is written either way, as null without a report, so a reader can tell "no report"
    // from a missing field.
    if (r.has_final_report)
        result.add_object("final_report", host::report_json(r.final_report));
    else
        result.add_null("final_report");
    return result.append(host::procedure_tables_json(r, tables));
}

}  // namespace

struct ProcedureRuns::Run {
    Load *load = nullptr;
    int64_t id = 0;
    std::string procedure;
    // Non-null means the run still has a handle to close. start() sets it to null after joining
    // and closing, so the destructor skips such a run.
    jb_procedure *handle = nullptr;  // closed under the runs' lock, by the next start or the end
    std::mutex mutex;                // progress_json
    std::string progress_json;
    std::thread thread;
    // Stays true after the procedure itself has stopped, until follow() has handed over the result
    // and published it. start() counts the load as busy for that whole time, and a new run cannot
    // overtake the old one's record.
    std::atomic<bool> following{true};  // until its record in the history is complete

    // {"name", "run", "procedure", "running", progress..., "result"}; lost:
    // the samples the history could not write, dropped as the ring's are.
    std::string json(const jb_procedure_progress &p, uint64_t lost, const JsonObject *result) const {
        JsonObject o;
        o.add_text("name", load->name())
            .add_int("run", id)
            .add_text("procedure", procedure)
            .add_bool("running", p.running)
            .add_milli("elapsed_s", p.elapsed_ms)
            .add_int("step", host::step_number(p.step))
            .add_fixed("charge_mah", p.charge_mah, 3)
            .add_fixed("energy_wh", p.energy_wh, host::kEnergyDecimals)
            .add_int("samples", static_cast<int64_t>(p.samples))
            .add_int("samples_dropped", static_cast<int64_t>(p.samples_dropped + lost));
        // The samples_dropped field above adds both losses: 3 dropped by the library and 2 lost by
        // the history show as 5.
        if (p.has_report)
            o.add_object("report", host::report_json(p.report));
        else
            o.add_null("report");
        if (result != nullptr)
            o.add_object("result", *result);
        else
            o.add_null("result");
        return o.text();
    }

    // ended: the progress carries the run's result.
    void publish(std::string text, bool ended) {
        {
            // The lock covers only the copy that progress() reads. The event is published after it
            // is released, so a reader of the text does not wait for the event's delivery.
            std::lock_guard lock(mutex);
            progress_json = text;
        }
        load->events().publish_procedure(std::make_shared<const std::string>(std::move(text)), ended);
    }
};

// Takes the runs one after another: cancel, join, close. The join must come before the close,
// since follow() uses the handle until it returns.
ProcedureRuns::~ProcedureRuns() {
    std::lock_guard lock(mutex_);
    for (auto &[load, run] : runs_) {
        if (!run || run->handle == nullptr) continue;
        jb_procedure_cancel(run->handle);
        if (run->thread.joinable()) run->thread.join();
        jb_procedure_close(run->handle);
    }
}

ProcedureStart ProcedureRuns::start(Load &load, const ParsedProcedure &procedure) {
    ProcedureStart out;
    std::lock_guard lock(mutex_);
    // Creates an empty slot for a load seen for the first time. It stays empty if this start is
    // refused, which is why the other methods test the pointer as well as the lookup.
    std::shared_ptr<Run> &slot = runs_[&load];
    if (slot && slot->following) {
        out.busy = true;
        out.error_kind = JB_ERR_BUSY;
        out.error = "a procedure runs on load " + load.name() + " (run " + std::to_string(slot->id) + ")";
        return out;
    }
    if (slot && slot->handle != nullptr) {  // ended: its thread is finishing, and nothing uses its handle but this
        // following is already false here, so the thread has nothing left to do but return and the
        // join is short. It is also required: destroying a joinable std::thread when the slot is
        // replaced would terminate the program.
        if (slot->thread.joinable()) slot->thread.join();
        jb_procedure_close(slot->handle);
        slot->handle = nullptr;  // its progress stays the load's latest until another starts
    }
    const jb_controller_snapshot snapshot = load.snapshot();
    // The commands' refusal, before the history is touched.
    out.error = load.not_connected_error(snapshot);
    if (!out.error.empty()) {
        out.error_kind = JB_ERR_NOT_CONNECTED;
        return out;
    }
    // Skipped when no cut-off was given (0) or the load has not reported yet, as there is no
    // measured voltage to compare with.
    if (procedure.cutoff_mv > 0 && snapshot.has_app_state && snapshot.app_state.has_report) {
        if (std::string refusal = host::cutoff_refusal(snapshot.app_state.last_report, procedure.cutoff_mv,
                                                          procedure.cutoff_name);
            !refusal.empty()) {
            out.error_kind = JB_ERR_ARGUMENT;
            out.error = std::move(refusal);
            return out;
        }
    }
    auto run = std::make_shared<Run>();
    run->load = &load;
    run->procedure = procedure.procedure;
    // Recorded before the load is touched: a history that cannot write refuses the run with the load as it was.
    try {
        // The id is needed before the start, as follow() files every sample under it.
        run->id = history_.begin_run(
            {load.name(), load.settings().port, procedure.procedure, procedure.parameters,
             snapshot.has_app_state ? host::capabilities_json(snapshot.app_state.capabilities) : JsonObject()});
    } catch (const host::Failure &failure) {
        out.history_failed = true;
        out.error_kind = JB_ERR_IO;
        out.error = std::string("the run cannot be recorded: ") + failure.what();
        return out;
    }
    char error[JB_ERROR_TEXT_SIZE] = "";
    const jb_procedure_description description = procedure.description();
    // On failure the history entry made above is discarded with the library's text. The slot is
    // not touched, so progress() still shows the load's previous run.
    if (jb_procedure_start(&run->handle, load.controller(), &description, &out.error_kind, error, sizeof error) !=
        0) {
        history_.discard_run(run->id, error);
        out.error = error;
        return out;
    }
    jb_procedure_progress progress{};
    jb_procedure_get_progress(run->handle, &progress);
    // Filled without the run's mutex, as neither the thread nor the map knows the run yet.
    // progress() therefore has text to return from the moment the slot is set.
    run->progress_json = run->json(progress, 0, nullptr);
    // The raw pointer stays valid because the map keeps the Run, and both places that let go of it
    // join the thread first.
    run->thread = std::thread([this, raw = run.get()] { follow(*raw); });
    slot = run;
    out.started = true;
    out.run = run->id;
    return out;
}

void ProcedureRuns::follow(Run &run) {
    jb_procedure_sample batch[kDrainBatch];
    uint64_t seen = 0;
    // Repeats until a call returns nothing, as one call gives at most a batch. With 600 samples
    // waiting, the calls return 256, 256, 88 and then 0.
    const auto drain = [&] {
        std::size_t n = 0;
        while (jb_procedure_drain(run.handle, batch, kDrainBatch, &n) == 0 && n > 0)
            for (std::size_t i = 0; i < n; ++i) history_.add_sample(run.id, batch[i]);
    };
    for (;;) {
        drain();
        jb_procedure_progress progress{};
        jb_procedure_get_progress(run.handle, &progress);
        // Leaves before publishing, so that the last progress goes out once, together with the
        // result.
        if (!progress.running) break;
        if (progress.update_seq != seen) {
            seen = progress.update_seq;
            run.publish(run.json(progress, history_.samples_lost(run.id), nullptr), false);
        }
        // Every sample, the cancel and the end publish an update: no limit needed.
        jb_procedure_wait(run.handle, seen, -1, nullptr);
    }
    drain();  // what came between the last drain and the end
    try {
        // Flushed before samples_lost is read, so that a failure to write the last samples is
        // included in the count.
        history_.flush();
    } catch (const host::Failure &) {  // counted in samples_lost, said by the history
    }
    const uint64_t lost = history_.samples_lost(run.id);
    jb_procedure_result result{};
    jb_procedure_get_result(run.handle, &result);
    const host::ProcedureTables tables = host::read_procedure_tables(run.handle);
    JsonObject ended = result_json(result, tables);
    if (lost > 0)
        ended.add_int("samples_lost", static_cast<int64_t>(lost))
            .add_text("note", std::to_string(lost) +
                                  " samples did not reach the history (it could not write: a full disk?)");
    jb_procedure_progress progress{};
    jb_procedure_get_progress(run.handle, &progress);
    if (!history_.end_run(run.id, run_status(result.end_reason), ended))
        std::fprintf(stderr, "joulebrake: run %lld ended; its record is written when the history can write again\n",
                     static_cast<long long>(run.id));
    // The ended text is published before following is cleared. Once another start is possible,
    // this run's result is already its latest progress.
    run.publish(run.json(progress, lost, &ended), true);
    run.following = false;
}

std::optional<std::string> ProcedureRuns::progress(const Load &load) {
    std::lock_guard lock(mutex_);
    const auto found = runs_.find(&load);
    if (found == runs_.end() || !found->second) return std::nullopt;
    // Taken while mutex_ is held. Keep this order: publish() takes only the run's mutex, so the
    // two cannot block each other.
    std::lock_guard run_lock(found->second->mutex);
    return found->second->progress_json;
}

bool ProcedureRuns::cancel(const Load &load) {
    std::lock_guard lock(mutex_);
    const auto found = runs_.find(&load);
    if (found == runs_.end() || !found->second || !found->second->following) return false;
    // Only asks for the end. follow() sees it, records the result and clears following, so the
    // load can stay busy for a while after this returns true.
    jb_procedure_cancel(found->second->handle);
    return true;
}

std::optional<RunningProcedure> ProcedureRuns::running(const Load &load) {
    std::lock_guard lock(mutex_);
    const auto found = runs_.find(&load);
    if (found == runs_.end() || !found->second || !found->second->following) return std::nullopt;
    RunningProcedure out{found->second->id, found->second->procedure, {}};
    // The handle is closed only under this lock.
    jb_procedure_get_progress(found->second->handle, &out.progress);
    // following outlasts the procedure while the result is being recorded, so the library's own
    // flag decides whether it still runs.
    if (!out.progress.running) return std::nullopt;
    return out;
}

}  // namespace jb::serve
