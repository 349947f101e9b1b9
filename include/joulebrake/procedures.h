/*
 * joulebrake test procedures: a capacity test (discharge), the DC internal
 * resistance of a cell, step profiles, and two power-supply tests (an
 * over-current trip search and a load-regulation sweep), each run on a
 * started controller by a thread of its own.
 *
 * Conventions, beyond those of link.h:
 *  (1) A procedure starts from a description (jb_procedure_description_init
 *      fills the defaults) and is followed the way a controller is: copy its
 *      progress, wait for the progress counter to move, drain its samples,
 *      and read its result once it has ended.
 *  (2) It drives the load only through the controller's one entry point,
 *      jb_controller_queue, and waits for each command's own outcome. It
 *      measures from the controller's reports: charge and energy are
 *      integrated on the host over the reports' monotonic timestamps by the
 *      trapezoid rule, not counted in poll periods.
 *  (3) Every ending (done, a limit, a cut-off, a silent ending, a cancel, a
 *      lost link, a failure) leaves the load safe: the procedure queues the
 *      safe command (load off, then remote off) and waits for its outcome;
 *      the result says whether it ran.
 *  (4) Times in a description and in progress are procedure time: real time
 *      multiplied by time_scale (1 for a real load; more for a simulator
 *      that runs faster than real time). Charges are in mAh, energies in Wh.
 *  (5) Threads: every function but jb_procedure_close may be called from any
 *      thread while the procedure exists. jb_procedure_close is called once,
 *      when no other call on the procedure will follow, and before the
 *      controller is stopped: the controller must outlive its procedures.
 *      A controller runs one procedure at a time: from its start to its end
 *      the procedure holds the controller's lease (controller.h), so every
 *      other caller's command is refused (JB_ERR_BUSY), but the safe
 *      command, which ends the procedure as JB_END_CANCELLED.
 *  (6) Out-pointers are written only on success; refusals hand their text
 *      and kind to the caller, as jb_controller_queue does.
 *  (7) A procedure's progress has an event descriptor of its own, with the
 *      controller's protocol (controller.h): jb_procedure_event_fd is
 *      readable while progress.update_seq differs from the value last
 *      acknowledged with jb_procedure_event_ack; acknowledge, then read the
 *      progress (and drain the samples). The end (running false) is a
 *      publication too, the last one. The procedure owns the descriptor and
 *      jb_procedure_close closes it; the controller's descriptor does not
 *      tell of a procedure's steps or its end.
 */
#ifndef JOULEBRAKE_PROCEDURES_H
#define JOULEBRAKE_PROCEDURES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "joulebrake/controller.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct jb_procedure jb_procedure;

typedef uint32_t jb_procedure_kind;
enum {
    JB_PROC_DISCHARGE = 0,   /* capacity test */
    JB_PROC_DCIR = 1,        /* DC internal resistance, two-step method */
    JB_PROC_PROFILE = 2,     /* a sequence of steps with loops */
    JB_PROC_TRIP_SEARCH = 3, /* over-current trip of a supply */
    JB_PROC_SWEEP = 4        /* load regulation of a supply */
};

/* Why a procedure ended. The values are stable; new reasons are added at the end. */
typedef uint32_t jb_end_reason;
enum {
    JB_END_NONE = 0,   /* still running */
    JB_END_DONE = 1,   /* every step, repeat or point ran */
    JB_END_CUTOFF = 2, /* the voltage stayed at or below the cut-off for the hold time */
    JB_END_TIME_LIMIT = 3,
    JB_END_CHARGE_LIMIT = 4,
    JB_END_ENERGY_LIMIT = 5,
    JB_END_LOAD_STOPPED = 6,    /* the load stopped drawing current although it should */
    JB_END_LOAD_PROTECTION = 7, /* ... with an overload bit set: its own protection switched it off */
    JB_END_SOURCE_GONE = 8,     /* the voltage collapsed to almost zero */
    JB_END_TRIPPED = 9,         /* trip search: the supply's voltage fell below the threshold */
    JB_END_NO_TRIP = 10,        /* trip search: the highest current held without a trip */
    JB_END_CANCELLED = 11,      /* jb_procedure_cancel, jb_procedure_close, or a safe command from elsewhere */
    JB_END_LINK_LOST = 12,      /* the controller lost the device */
    JB_END_FAILED = 13          /* a command failed or was refused: see the result's error */
};

/* A capacity test at constant current, power or resistance; ends at the
 * first of the cut-off (held), the time limit, the charge or energy limit. */
typedef struct jb_discharge_description {
    jb_mode mode;            /* JB_MODE_CURRENT, _POWER or _RESISTANCE; default current */
    uint32_t value;          /* in the mode's milli-unit; required */
    uint32_t cutoff_mv;      /* required */
    uint32_t cutoff_hold_ms; /* the voltage stays at or below the cut-off this long; 0: the first report */
    uint64_t time_limit_ms;  /* 0: none */
    double charge_limit_mah; /* 0: none */
    double energy_limit_wh;  /* 0: none */
} jb_discharge_description;

/*
 * The two-step method for secondary lithium cells: current I1 for t1, then
 * I2 for t2, R = (U1 - U2) / (I2 - I1) with U and I from the last report of
 * each step; repeated with the load off for rest_ms between repeats.
 */
typedef struct jb_dcir_description {
    uint32_t capacity_mah;    /* C; when a current below is 0 it is 0.2 C (I1) or 1 C (I2) */
    uint32_t low_current_ma;  /* I1 */
    uint32_t low_ms;          /* t1; default 10000 */
    uint32_t high_current_ma; /* I2, above I1 */
    uint32_t high_ms;         /* t2; default 1000 */
    uint32_t repeats;         /* default 3, at most JB_DCIR_MAX_REPEATS */
    uint32_t rest_ms;         /* default 30000 */
} jb_dcir_description;
#define JB_DCIR_MAX_REPEATS 100

/* One entry of a profile: a step that loads or rests, or the start or end of a loop. */
typedef uint32_t jb_step_kind;
enum {
    JB_STEP_LOAD = 0,       /* mode and value */
    JB_STEP_REST = 1,       /* load off */
    JB_STEP_LOOP_BEGIN = 2, /* repeat: how often the entries up to the matching end run */
    JB_STEP_LOOP_END = 3
};

/* A load or rest step ends at the first of its conditions (0: not used); it needs one. */
typedef struct jb_profile_step {
    jb_step_kind kind;
    jb_mode mode;
    uint32_t value;
    uint32_t repeat; /* loop begin: 1 or more */
    uint64_t duration_ms;
    uint32_t voltage_below_mv; /* ends when a report reads below this */
    uint32_t voltage_above_mv; /* ends when a report reads above this */
    double charge_mah;         /* the step's own charge */
    double energy_wh;          /* the step's own energy */
    uint32_t line;             /* where the step was written, for messages; 0: unknown */
} jb_profile_step;
#define JB_PROFILE_MAX_STEPS 1024
#define JB_PROFILE_MAX_DEPTH 8

typedef struct jb_profile_description {
    const jb_profile_step *steps; /* copied by jb_procedure_start */
    size_t step_count;
    /* Limits of the whole run, 0: none. */
    uint64_t time_limit_ms;
    double charge_limit_mah;
    double energy_limit_wh;
    uint32_t cutoff_mv; /* a report below it ends the run (JB_END_CUTOFF) */
} jb_profile_description;

/* Raises a constant current in steps, each held for dwell_ms, until a report
 * reads below trip_mv or stop_ma has been held. */
typedef struct jb_trip_description {
    uint32_t start_ma;
    uint32_t step_ma;
    uint32_t stop_ma;
    uint32_t dwell_ms; /* default 1000 */
    uint32_t trip_mv;
} jb_trip_description;

/* The voltage at each current of a list, read at the end of dwell_ms. */
typedef struct jb_sweep_description {
    const uint32_t *currents_ma; /* copied by jb_procedure_start */
    size_t current_count;        /* 1 to JB_SWEEP_MAX_POINTS */
    uint32_t dwell_ms;           /* default 1000 */
} jb_sweep_description;
#define JB_SWEEP_MAX_POINTS 1000

typedef struct jb_procedure_description {
    jb_procedure_kind kind;
    double time_scale;       /* default 1 */
    size_t sample_capacity;  /* the sample ring; default 4096 */
    int32_t safe_timeout_ms; /* real time the ending waits for the safe command; default 5000 */
    /* Silent endings, watched while the load should draw current:
     * stopped_reports reports in a row at or below stopped_current_ma
     * (default 3 at 10 mA) mean it stopped; a report at or below
     * source_gone_mv (default 100) means the source has gone. */
    uint32_t stopped_current_ma;
    uint32_t stopped_reports;
    uint32_t source_gone_mv;
    jb_discharge_description discharge;
    jb_dcir_description dcir;
    jb_profile_description profile;
    jb_trip_description trip;
    jb_sweep_description sweep;
} jb_procedure_description;

/* What a running procedure publishes; plain and pointer-free. */
typedef struct jb_procedure_progress {
    jb_procedure_kind kind;
    bool running;        /* false once ended: the result is ready */
    uint64_t update_seq; /* +1 at every publication */
    uint64_t elapsed_ms; /* procedure time since the reply to the first set-point */
    uint32_t step;       /* profile: index into the steps; dcir: repeat; trip, sweep: point */
    uint32_t step_line;  /* profile: the step's line */
    uint32_t phase;      /* dcir: 0 low step, 1 high step, 2 rest */
    uint64_t step_elapsed_ms;
    bool has_report;
    jb_report report;        /* the latest measurement */
    uint64_t report_time_us; /* its monotonic time (CLOCK_MONOTONIC) */
    double charge_mah;       /* so far */
    double energy_wh;
    uint64_t samples;         /* recorded since start */
    uint64_t samples_dropped; /* overwritten in the ring before they were drained */
    jb_end_reason end_reason; /* JB_END_NONE while running */
} jb_procedure_progress;

/* One measurement, as recorded in the ring. */
typedef struct jb_procedure_sample {
    uint64_t time_us;    /* monotonic host time of the report */
    uint64_t elapsed_ms; /* procedure time */
    uint32_t current_ma;
    uint32_t voltage_mv;
    uint32_t power_mw;
    uint8_t status;
    bool remote;
    uint8_t aux;   /* passed through as the device sent it */
    uint32_t step; /* as in the progress */
    double charge_mah;
    double energy_wh;
} jb_procedure_sample;

/* One repeat of the resistance test. */
typedef struct jb_dcir_reading {
    uint32_t low_current_ma, low_voltage_mv;   /* I1, U1 */
    uint32_t high_current_ma, high_voltage_mv; /* I2, U2 */
    double resistance_mohm;
} jb_dcir_reading;

/* One point of a sweep or one current of a trip search: the last report of
 * its dwell, and the lowest voltage read during it. */
typedef struct jb_procedure_point {
    uint32_t set_ma;
    uint32_t current_ma;
    uint32_t voltage_mv;
    uint32_t min_voltage_mv;
} jb_procedure_point;

/* How a profile step ended. */
typedef uint32_t jb_step_end;
enum {
    JB_STEP_END_NONE = 0, /* the run ended during the step */
    JB_STEP_END_DURATION = 1,
    JB_STEP_END_VOLTAGE_BELOW = 2,
    JB_STEP_END_VOLTAGE_ABOVE = 3,
    JB_STEP_END_CHARGE = 4,
    JB_STEP_END_ENERGY = 5
};

/* One step as it ran. */
typedef struct jb_step_run {
    uint32_t step; /* index into the steps */
    uint32_t line;
    uint32_t iteration; /* of the innermost loop around it, from 1; 0 outside loops */
    jb_step_end end;
    uint64_t duration_ms;
    double charge_mah;
    double energy_wh;
    uint32_t final_voltage_mv;
} jb_step_run;

typedef struct jb_procedure_result {
    jb_procedure_kind kind;
    jb_end_reason end_reason;
    jb_error_kind error_kind;       /* beside error */
    char error[JB_ERROR_TEXT_SIZE]; /* failed, link lost, or a safe command that did not run; else "" */
    bool load_safe;                 /* the safe command ran at the end */
    uint64_t duration_ms;           /* procedure time up to the last report, which charge and energy cover */
    double charge_mah;
    double energy_wh;
    uint32_t average_voltage_mv; /* energy over charge; 0 without charge */
    bool has_final_report;
    jb_report final_report; /* the last measurement before the load was made safe */
    uint64_t samples;
    /* dcir */
    size_t reading_count;
    double resistance_mean_mohm;
    double resistance_min_mohm, resistance_max_mohm;
    double resistance_stddev_mohm; /* sample standard deviation; 0 for one reading */
    /* trip search */
    bool tripped;
    uint32_t trip_current_ma;      /* the step that tripped */
    uint32_t last_held_current_ma; /* the highest step held without a trip; 0: none */
    /* sweep and trip search */
    size_t point_count;
    double output_resistance_mohm; /* sweep: minus the slope of a line fitted through the points */
    double regulation_percent;     /* sweep: voltage drop from the lowest to the highest current */
    /* profile */
    size_t step_run_count; /* may exceed what is kept: see jb_procedure_get_step_run */
} jb_procedure_result;

/* Fills the defaults for kind; null does nothing. Pointers are left null. */
JB_API void jb_procedure_description_init(jb_procedure_description *description, jb_procedure_kind kind);

/*
 * Checks a description against a device's limits without running anything:
 * 0 when it may start; -1 with the reason in error (cut to error_size - 1)
 * and its kind in *kind (JB_ERR_ARGUMENT or JB_ERR_LIMIT). For a profile,
 * *step receives the index of the step at fault (or step_count for the
 * whole), so a caller can name its line. With caps null, everything but the
 * limits is checked: what can be refused before a device is opened. kind,
 * step and error may be null.
 */
JB_API int jb_procedure_check(const jb_procedure_description *description, const jb_capabilities *caps,
                              size_t *step, jb_error_kind *kind, char *error, size_t error_size);

/*
 * Starts a procedure on a started, connected controller: checks the
 * description against the limits the controller read from the device (so a
 * refused description sends nothing), allocates the sample ring and starts
 * its thread. 0 with the handle in *procedure; -1 refused, with the reason in
 * error and its kind in *kind (as jb_procedure_check, plus JB_ERR_NOT_CONNECTED
 * and JB_ERR_RESOURCE). A text about one profile step begins "step N (line L): ".
 */
JB_API int jb_procedure_start(jb_procedure **procedure, jb_controller *controller,
                              const jb_procedure_description *description, jb_error_kind *kind, char *error,
                              size_t error_size);

/* Asks the procedure to end (JB_END_CANCELLED); it makes the load safe on its
 * way out. 0, also when it has already ended; -1 for null. */
JB_API int jb_procedure_cancel(jb_procedure *procedure);

JB_API int jb_procedure_get_progress(jb_procedure *procedure, jb_procedure_progress *progress);

/* As jb_controller_wait_for_update: 0 when update_seq differs from seen (at
 * once if it already does), 1 when timeout_ms passed (negative: no limit),
 * -1 for null. current (may be null) receives update_seq on 0. */
JB_API int jb_procedure_wait(jb_procedure *procedure, uint64_t seen, int32_t timeout_ms, uint64_t *current);

/* The event descriptor, (7) above: a descriptor number, or -1 for null. */
JB_API int jb_procedure_event_fd(jb_procedure *procedure);

/* Acknowledges the publications so far: 0 with progress.update_seq in
 * *current (may be null), -1 for null. Never blocks. */
JB_API int jb_procedure_event_ack(jb_procedure *procedure, uint64_t *current);

/* Moves up to max of the oldest samples not yet drained into samples; *count
 * receives how many. 0, or -1 for a null argument. */
JB_API int jb_procedure_drain(jb_procedure *procedure, jb_procedure_sample *samples, size_t max,
                              size_t *count);

/* 0 with the result once the procedure has ended; 1 while it runs; -1 for null. */
JB_API int jb_procedure_get_result(jb_procedure *procedure, jb_procedure_result *result);

/* The rows of an ended procedure's table, by index: 0, or -1 for null, an
 * index past the rows, or a procedure still running. Step runs beyond the
 * first JB_PROFILE_MAX_STEP_RUNS are counted, not kept. */
JB_API int jb_procedure_get_reading(jb_procedure *procedure, size_t index, jb_dcir_reading *reading);
JB_API int jb_procedure_get_point(jb_procedure *procedure, size_t index, jb_procedure_point *point);
JB_API int jb_procedure_get_step_run(jb_procedure *procedure, size_t index, jb_step_run *run);
#define JB_PROFILE_MAX_STEP_RUNS 10000

/* Cancels a procedure still running, waits for its thread (and so for the
 * load to be made safe) and releases it. Null does nothing. */
JB_API void jb_procedure_close(jb_procedure *procedure);

/* Static names; "unknown" outside the table. The names are for machines
 * ("cutoff", "load_protection"), the texts for people ("cut-off reached"). */
JB_API const char *jb_procedure_kind_name(jb_procedure_kind kind);
JB_API const char *jb_end_reason_name(jb_end_reason reason);
JB_API const char *jb_end_reason_text(jb_end_reason reason);
JB_API const char *jb_step_kind_name(jb_step_kind kind);
JB_API const char *jb_step_end_name(jb_step_end end);

#ifdef __cplusplus
}
#endif

#endif /* JOULEBRAKE_PROCEDURES_H */
