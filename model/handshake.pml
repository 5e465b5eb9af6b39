/*
 * handshake.pml: the launcher's handshake, for the SPIN model checker.
 * model/check.sh runs every check and says what each one found.
 *
 * Promela, for a reader who knows Linux signals
 *
 * A proctype is a process of the model. The launcher's parent is two of
 * them, its main flow (parent_main) and its SIGINT handler
 * (parent_handler), which never run at once; the child is two more
 * (child_main, child_handler); init is everyone else: the terminal, other
 * processes, the launcher's caller. Variables declared outside a proctype
 * are shared by all; bit and byte are small unsigned integers; #define and
 * #ifdef are the C preprocessor's.
 *
 * SPIN runs the processes one step at a time, in every order, and explores
 * every state that can be reached. A statement that is an expression, such
 * as "p_st == S_RUN", blocks until it holds; "a -> b" is "a; b", written so
 * to read "once a, do b". "atomic { ... }" is one indivisible step, taken
 * only once its first statement can be. "if :: g1 -> ... :: g2 -> ... fi"
 * takes one branch whose guard holds, any of them (the search tries each),
 * or the "else" branch when none does; "do ... od" is the same in a loop,
 * left by "break" or "goto". "{ ... } unless { c }" leaves the block as
 * soon as c can run: here, when the process dies. A label that begins with
 * "end" marks a place where a process may wait for ever. "inline" is a
 * macro; "P@L" holds while process P is at its label L.
 *
 * Two kinds of property. A named assertion (the inlines under "The
 * properties", such as notice_only_to_the_parent) must hold every time a
 * step that calls it runs; one search visits every reachable state and
 * checks them all. An "ltl" claim, at the end, is a formula over whole
 * runs: "[] p", p always holds; "<> p", p holds at some point; so
 * "[] (p -> <> q)", every p is followed by a q. Claims are checked under
 * weak fairness: a process that can go on taking steps takes one at some
 * point. Some claims are known to fail, and check.sh expects their
 * counterexample: a trail that shows one of the races of the manual's
 * CAVEATS to be real. The g_ variables are ghosts: what happened, kept for
 * the properties; the launcher has no such variable.
 *
 * The model
 *
 * Both processes of the launcher, the command the child becomes, and a
 * bounded environment that signals, stops, continues and kills them; with
 * signals as the Linux kernel treats them:
 *  - two pending sets: the process's own, for kill, pidfd_send_signal, a
 *    terminal and a process group, and its thread's, for tgkill (the
 *    launcher's processes have one thread each). A send while the signal
 *    is pending in the same set merges with it, and the siginfo of the
 *    first sender is kept; delivery takes the thread's set first. Only an
 *    outsider sends with tgkill, and it matters only for the parent's
 *    SIGINT: a tick pending in each set of the child is counted twice, as a
 *    tick sent just after the first was taken is;
 *  - the mask: SIGINT is blocked while the parent's handler runs, SIGURG
 *    while the child's does, and a blocked signal stays pending and comes
 *    as soon as it is unblocked. The parent's block around its tick makes
 *    the tick one step (see the step);
 *  - delivery between any two steps of the main flow, and at the latest
 *    when the next system call returns (the "forced" flags below);
 *  - the sleep (clock_nanosleep) is never restarted. A handled signal that
 *    comes while it sleeps cuts it; one that comes once its deadline has
 *    passed (the sleep ran out, or the deadline passed before the sleep
 *    began, while the parent waited for a processor or was stopped) does
 *    not, nor does one just before it began, whose deadline is still ahead.
 *    Other slow calls are restarted (SA_RESTART): the only ones a handler
 *    can interrupt are the heartbeat's write and poll, which write_line
 *    finishes whole either way, so the write is one step here, with a
 *    handler run before or after it;
 *  - the sender as siginfo gives it: si_code SI_USER and si_pid the child's
 *    for the child's notice and for any kill the command makes, and for a
 *    process that took the child's id once it was reaped; anything else
 *    for an outside sender or a terminal;
 *  - a process killed by a signal is not gone at once: the kernel tears it
 *    down first (tens of milliseconds for a large one), while it takes no
 *    step and no signal; meanwhile it is still its child's parent, so
 *    getppid() is unchanged and a signal to it returns 0. Then it is a
 *    zombie, its child is adopted (getppid() changes) and gets the
 *    parent-death signal it set, if any. A process that exits goes the same
 *    way, but the parent exits only with its child reaped, and nobody can
 *    tell a dying child from one that dies later: both die at once here;
 *  - a zombie stays until its parent reaps it: kill still succeeds and
 *    does nothing, waitpid reaps it; once reaped, its id is free and may
 *    name another process, so kill of that id may reach a stranger and
 *    waitpid fails with ECHILD; a pidfd names the process itself and fails
 *    with ESRCH once it is reaped;
 *  - stop and continue: a stopped process takes no step; SIGKILL ends it,
 *    a SIGINT of default action stays pending until it continues; an
 *    ignored signal is discarded when sent.
 *
 * Every step names, in its comment, the function of src/ and the statement
 * it mirrors. Function names and quoted statements are used rather than
 * line numbers, which drift: a change to the protocol in src/ changes the
 * step that quotes it, in the same commit (model/check.sh fails on a quote
 * that src/ no longer holds). A step is atomic where nothing that another
 * process can see or do tells its parts apart; each says why.
 *
 * Left out: timing beyond where a handler falls against the sleep (a sleep
 * ends at its deadline at some point, a beat is a step; whole seconds, the
 * restart of a late pass and the quarter of a second that counts as late
 * are arithmetic on the deadline: the test of a pass's deadline may find it
 * ahead, near or passed, whichever the order of events allows, and only
 * what the order of events makes sure is kept, such as a deadline that a
 * sleep has already run out past), the kernel itself (taken as the rules
 * above; a sleep refused by a sandbox, which sleep_until_parent replaces
 * with poll, is a sleep), scheduling beyond fairness, the command's own
 * behaviour beyond ending and signalling (it keeps the SIGINT disposition
 * it inherits), the text of the lines, and the process before the split.
 * Started with no signal blocked: the launcher's unblocking of its own
 * signals at start then changes nothing and is not a step.
 *
 * What the environment does is one of these, chosen first (every pair of
 * kinds of outside action, in every interleaving): two SIGINTs; one and an
 * extra SIGURG; one and a stop; one and a SIGKILL; an extra SIGURG, a stop
 * and a SIGKILL; or, with a parent outside the child's PID namespace, two
 * SIGINTs. Each SIGINT goes to the parent alone (kill), to its thread
 * (tgkill) or to its process group, or, once the child is reaped, comes
 * from a process that took its id (kill); each stop is of one process,
 * continued later; each SIGKILL is of one process. Where a process may be
 * killed, pidfd_send_signal may also be refused (an old kernel, a sandbox's
 * filter). Both ways of starting apply throughout: SIGINT at its default,
 * or ignored (a shell's background job); and so does a sandbox that
 * refuses the child prctl(PR_SET_PDEATHSIG), which leaves it its checks of
 * the parent alone.
 *
 * Compile-time options (spin -D...):
 *   ENV_INT=n ENV_URG=n ENV_STOP=n ENV_KILL=n
 *                 one budget of the environment's instead of the choice above
 *   RESCUE        a user who, once the environment is done, interrupts one
 *                 or two more times, for the claims "ends..."
 *   GROUP_INTERRUPTS_ONLY
 *                 every outside SIGINT goes to the process group, reaching
 *                 the child before the parent, as Linux signals a group
 *                 today (newest member first), rather than to the parent
 *                 alone, to its thread, or to the group in either order
 *   DEATH_SIGNAL  the launcher is started with a parent-death signal that
 *                 ends a process, such as bwrap --die-with-parent's SIGKILL
 *   TICKS=n       the launch threshold (5, as kTicksToLaunch)
 * The faults that model/check.sh --faults seeds into the model, to show
 * that the properties catch them, are in model/faults.py.
 */

/* kTicksToLaunch. With TICKS=1, one extra SIGURG stands for as many outside
 * SIGURGs as take the child to the threshold on their own. */
#ifndef TICKS
#define TICKS 5
#endif
#define COUNT_MAX (TICKS + 1) /* counts above the threshold are all alike */
#define CMD_CODE 3            /* the command's own exit status */

/* SIGINT and SIGURG dispositions */
#define D_DFL 0
#define D_IGN 1
#define D_HANDLER 2

/* process states */
#define S_RUN 0
#define S_STOP 1
#define S_DYING 2 /* killed, not yet a zombie: still its child's parent */
#define S_DEAD 3  /* a zombie: dead, its id still held */
#define S_GONE 4  /* reaped: its id is free */

/* who sent the pending SIGINT of the parent's process */
#define K_NONE 0
#define K_NOTICE 1  /* the child's launch notice: SI_USER, the child's id */
#define K_CMD 2     /* the command's own kill: SI_USER, the child's id */
#define K_OUTSIDE 3 /* anyone else, or a terminal */
#define K_REUSED 4  /* a process that took the reaped child's id: SI_USER, that id */

/* what the child's pidfd names */
#define T_NONE 0
#define T_PARENT 1
#define T_STRANGER 2

/* how SIGINT was when the launcher started */
#define DEFAULT 1
#define IGNORED 2

/* how the parent ended */
#define E_NONE 0
#define E_EXIT 1
#define E_KILLED 2

/* the parent's sleep */
#define SL_NONE 0     /* not in it */
#define SL_SLEEPING 1 /* in it, or about to begin it; the deadline ahead */
#define SL_CUT 2      /* cut by a handled signal: it returns EINTR */
#define SL_RAN_OUT 3  /* its deadline passed: it returns 0 */
#define SL_TOP 4      /* at the top of a pass, its deadline not yet tested */
#define SL_TOP_LATE 5 /* ... and found passed, as it will be */
#define SL_ABOUT 6    /* its deadline tested and ahead, not yet in it */

/* where catcher_parent took its signal, against the sleep */
#define W_NONE 0   /* anywhere else: after the sleep's tests, or the write */
#define W_BEFORE 1 /* just before the sleep began, its deadline ahead */
#define W_CUT 2    /* in the sleep, which it cut or found cut */
#define W_LATE 3   /* after the sleep's deadline had passed */
#define W_TOP_LATE 4 /* before the tests of the deadline, which had passed */
#define W_FOUND_CUT 5 /* in the sleep, which an ignored interrupt had cut */

/* what the heartbeat owes, once it resumes after the child ended */
#define G_FREE 0    /* nothing in particular */
#define G_AT_ONCE 1 /* the beat then due: no sleep before it */
#define G_FRESH 2   /* a new grid, a second after the death */
#define G_OLD 3     /* ... but the sleep ran out on the old deadline */
#define G_EARLY 4   /* ... but the beat came at once */
#define G_PAST 5    /* a second after the death, which has passed */
#define G_LATE 6    /* ... but the grid started afresh once more */
#define G_EITHER 7  /* at once or a second after: the manual allows both */

/* the start, and what the environment and the rescuer may do */
byte sigint_at_start; /* 0 before the start, then DEFAULT or IGNORED */
bit outside_namespace;
bit death_signal; /* main: "prctl(PR_GET_PDEATHSIG, &death_signal);" */
byte e_int;
byte e_urg;
byte e_stop;
byte e_kill;
byte rescue;

/* the parent's kernel state */
byte p_st = S_RUN;
byte p_disp = D_DFL;
bit p_pending;        /* SIGINT pending for the process */
byte p_kind = K_NONE; /* its sender */
bit p_tpending;       /* SIGINT pending for the thread: from outside */
bit p_in_handler;
bit p_forced;
byte p_sleep = SL_NONE;
byte p_end = E_NONE;
byte p_code;

/* the parent's variables (src/parent.cc) */
bit child_pid_set; /* forked_pid_parent holds the child's id, not 0 */
bit ignoring_parent;
bit reaped_parent;
bit late_notice_parent;
bit resumed_parent;
bit written = 1;    /* sleep_parent's: this pass follows a beat */
bit ignored_since_parent;
bit ignored_first_parent;
bit taken_reached; /* taken_sec_parent and taken_nsec_parent, as far as
                    * sleep_parent's "reached(*due, taken)" tells */

/* the child's kernel state */
byte c_st = S_RUN;
byte c_urg_disp = D_DFL;
bit c_urg_pending;
byte c_int_disp = D_DFL;
bit c_int_pending;
bit c_forced;
bit c_death_signal; /* it has set a parent-death signal that kills it */
bit c_prctl_refused; /* a sandbox refused it PR_SET_PDEATHSIG: none is set */
bit c_exec;         /* the child has become the command */
bit c_signaled;     /* it ended by a signal, not by exit */
byte c_exit_code;

/* the child's variable (src/child.cc) */
byte count_child;

/* ghosts: what happened, for the properties */
byte g_ticks_taken;     /* times catcher_child ran, up to TICKS */
bit g_merged;           /* the notice came while an outside SIGINT was pending */
bit g_overtaken;        /* a thread's SIGINT was taken before a pending notice */
bit g_cancel;           /* catcher_parent took an interrupt as a cancel */
bit g_notice_in_cancel; /* the notice came while that cancel was handled */
bit g_dead_at_notice;   /* the parent was a zombie or reaped at the notice */
bit g_started_after_cancel; /* the command started after a cancel was taken */
bit g_started_while_dying;  /* ... while its parent was being killed */
bit g_cancel_after_start; /* the cancel came once the command had started */
bit g_killed_command;   /* the cancel's SIGKILL hit the command */
bit g_notice_to_free_id; /* the notice went to the id of a reaped parent */
bit g_disturbed;        /* a SIGKILL, or a SIGINT that SIGINT's start lets act */
bit g_notice_unhandled; /* the notice came before the parent's handler */
byte g_beat = G_FREE;   /* what the heartbeat owes */
bit g_after;            /* the pass's deadline is past a second after the death */
bit g_past;             /* ... and a sleep ran out on it */
bit g_ignored_before;   /* an ignored interrupt came in the instant before the sleep */
bit g_launched;         /* the launch notice was taken */
bit g_orphan_exit;      /* a check of the child's, past its first, saw the parent gone */

#define P_ALIVE (p_st <= S_STOP)
#define C_ALIVE (c_st <= S_STOP)
#define P_DELIVERABLE \
  ((p_pending || p_tpending) && !p_in_handler && p_st == S_RUN && p_disp == D_HANDLER)
#define C_DELIVERABLE (c_urg_pending && c_st == S_RUN)
/* A step of a main flow: the process runs, is not in its handler, and owes
 * no delivery from the system call it last returned from. */
#define P_STEP (p_st == S_RUN && !p_in_handler && !(p_forced && P_DELIVERABLE))
#define C_STEP (c_st == S_RUN && !(c_forced && C_DELIVERABLE))
/* The end of a step: a system call delivers what is pending on its return. */
#define P_SYS p_forced = P_DELIVERABLE
#define P_USER p_forced = 0
#define C_SYS c_forced = C_DELIVERABLE
/* The races in which a command starts after a cancel, or is killed by one */
#define CANCEL_RACE (g_merged || g_notice_in_cancel || g_overtaken)

/*
 * The properties: each assertion, by name, with what it says. check.sh
 * names a failed assertion by the inline on its line.
 */

/* A tick or a cancel goes to the child's id only while the child holds it. */
inline no_signal_to_reaped_child(holds) { assert(holds) }
/* The parent signals its child: never the whole process group, as kill of
 * id 0 (the child's id not yet known) would. */
inline parent_signals_only_its_child(holds) { assert(holds) }
/* Only the first notice is a launch. */
inline notice_taken_once(holds) { assert(holds) }
/* "No child processes" answers an interrupt or the command's kill, never
 * the launch notice. */
inline no_child_only_on_an_interrupt(holds) { assert(holds) }
/* With SIGINT ignored at start, only the child's own SIGINT leads to an
 * exit. */
inline ignored_interrupts_never_end_it(holds) { assert(holds) }
/* The launcher exits with 1 or with the command's own exit status; a child
 * ended by a signal never ends it. */
inline exit_status_is_one_or_the_commands(holds) { assert(holds) }
/* The notice comes after the child has taken five ticks. */
inline notice_after_five_ticks(holds) { assert(holds) }
/* The notice reaches no process but the parent; the kill that replaces
 * pidfd_send_signal where the system refuses it is the only exception (the
 * claim notice_never_to_a_free_id). */
inline notice_only_to_the_parent(holds) { assert(holds) }
/* A notice sent to a parent that has ended starts nothing. */
inline orphan_never_starts(holds) { assert(holds) }
/* A command starts after a cancel only in a race (CANCEL_RACE): the notice
 * merged with the interrupt, came while it was handled, or was overtaken
 * by one sent to the thread; or where the parent was killed meanwhile, and
 * never cancels (the claim killed_parent_starts_nothing). */
inline start_after_cancel_only_in_a_race(holds) { assert(holds) }
/* The cancel's SIGKILL hits a command only in those races. */
inline cancel_kills_command_only_in_a_race(holds) { assert(holds) }
/* Only the notice sent just before a cancel is ignored as stale; a SIGINT
 * of the command's own is so only where the cancel came once the command
 * had started (in a race, above), and the command's SIGINT looks like
 * that notice; a stranger's at the child's id, see reused_id_interrupts. */
inline stale_return_only_for_the_notice(holds) { assert(holds) }
/* A launcher started with SIGINT ignored is never killed by SIGINT: its
 * handler takes every one that comes, and once the command has ended by a
 * signal the kernel ignores them. */
inline ignored_start_never_killed_by_sigint(holds) { assert(holds) }
/* A SIGINT from a process that took the reaped child's id is an
 * interrupt, as anyone else's: it is never ignored as the late notice
 * (one that merges with a pending SIGINT is never taken). */
inline reused_id_interrupts(holds) { assert(holds) }
/* Where the handler came after the sleep's deadline had passed, or cut the
 * sleep, the heartbeat then due is written as soon as it returns: no sleep
 * comes first. */
inline beat_due_never_lost(holds) { assert(holds) }
/* Where the handler came before the sleep began, or after an ignored
 * interrupt had cut it, the next beat is a second after the child ended:
 * never on the deadline of the old grid, nor written before sleep_parent
 * has moved it there, nor on a grid started afresh again once that second
 * had passed. */
inline heartbeat_on_fresh_grid(holds) { assert(holds) }
/* After the child ended by a signal, one beat at most comes at once: where
 * none is owed, or the one owed has been written (the heartbeat that the
 * handler held up, or one due on the old grid), another would follow it at
 * once. */
inline one_beat_at_once(holds) { assert(holds) }

/* An orphan whose prctl was not refused never writes an answer once its
 * parent has died: its handler, held in a write or stopped, is killed with
 * it. (While the kernel tears the parent down it is still the parent.) */
inline orphan_never_answers(holds) { assert(holds) }
/* The command's parent-death signal is the caller's, or none: the child's
 * own SIGKILL never outlives the handshake. */
inline command_gets_the_callers_death_signal(holds) { assert(holds) }

/* The state comes last: once it says dead, the process's "unless" escapes
 * and nothing after it in the step would run. */
inline parent_killed() {
  p_end = E_KILLED;
  p_st = S_DYING
}

/* SIGINT's default action: the parent is killed. */
inline sigint_kills_parent() {
  ignored_start_never_killed_by_sigint(sigint_at_start == DEFAULT);
  parent_killed()
}

inline parent_exits(code) {
  exit_status_is_one_or_the_commands(code == 1 || code == CMD_CODE);
  p_end = E_EXIT;
  p_code = code;
  p_st = S_DEAD
}

inline child_dies(signaled, code) {
  c_signaled = signaled;
  c_exit_code = code;
  c_st = S_DEAD
}

/* A SIGINT sent to the parent's process. */
inline int_to_parent(kind) {
  if
  :: P_ALIVE ->
    g_notice_unhandled = g_notice_unhandled || (kind == K_NOTICE && p_disp != D_HANDLER);
    if
    :: p_disp == D_IGN -> skip /* discarded when sent */
    :: p_disp == D_DFL && p_st == S_RUN -> sigint_kills_parent()
    :: else ->
      if
      :: p_pending -> /* merges: the first sender's siginfo is kept */
        g_merged = g_merged || (kind == K_NOTICE && p_kind == K_OUTSIDE)
      :: else -> p_pending = 1; p_kind = kind
      fi;
      g_notice_in_cancel = g_notice_in_cancel ||
        (kind == K_NOTICE && p_in_handler && g_cancel && !reaped_parent)
    fi
  :: else -> skip /* a dying process or a zombie takes no signal; kill still returns 0 */
  fi
}

/* A SIGINT sent to the parent's thread (tgkill), from outside. */
inline int_to_parent_thread() {
  if
  :: P_ALIVE ->
    if
    :: p_disp == D_IGN -> skip
    :: p_disp == D_DFL && p_st == S_RUN -> sigint_kills_parent()
    :: else -> p_tpending = 1 /* pending for the thread, or merged there */
    fi
  :: else -> skip
  fi
}

/* A SIGINT sent to the child or the command: its inherited disposition. */
inline int_to_child() {
  if
  :: c_st == S_RUN && c_int_disp == D_DFL -> child_dies(1, 0)
  :: c_st == S_STOP && c_int_disp == D_DFL -> c_int_pending = 1
  :: else -> skip
  fi
}

inline urg_to_child() {
  if
  :: C_ALIVE && c_urg_disp == D_HANDLER -> c_urg_pending = 1
  :: else -> skip /* not caught: SIGURG's default action is to ignore it */
  fi
}

inline kill_child() {
  if
  :: C_ALIVE -> child_dies(1, 0)
  :: else -> skip
  fi
}

inline cont_parent() {
  p_st = S_RUN;
  if
  :: (p_pending || p_tpending) && p_disp == D_DFL -> sigint_kills_parent()
  :: else -> skip
  fi
}

inline cont_child() {
  c_st = S_RUN;
  if
  :: c_int_pending -> child_dies(1, 0)
  :: else -> skip
  fi
}

/* An outside SIGINT to the group: the kernel signals one member after the
 * other, so the others may run in between; in either order, unless
 * GROUP_INTERRUPTS_ONLY. */
inline int_to_group() {
  if
#ifndef GROUP_INTERRUPTS_ONLY
  :: atomic { /* the group's SIGINT reaches the parent */ skip; int_to_parent(K_OUTSIDE) };
     atomic { /* the group's SIGINT reaches the child */ skip; int_to_child() }
#endif
  :: atomic { /* the group's SIGINT reaches the child */ skip; int_to_child() };
     atomic { /* the group's SIGINT reaches the parent */ skip; int_to_parent(K_OUTSIDE) }
  fi
}

/* resume_parent: "resumed_parent = 0;" and, not at once, "due->tv_sec =
 * resumed_sec_parent + 1;": the grid a second after the death, an instant
 * that has passed where a sleep has run out past it. */
inline resume_parent_later() {
  beat_due_never_lost(g_beat != G_AT_ONCE);
  resumed_parent = 0; taken_reached = 0;
  if
  :: g_past -> g_beat = G_PAST; p_sleep = SL_TOP_LATE
  :: else -> g_beat = G_FREE; p_sleep = SL_TOP
  fi
}

/* resume_parent at once: "clock_gettime(CLOCK_MONOTONIC, due);", and the
 * beat. */
inline resume_parent_at_once() {
  one_beat_at_once(g_beat == G_AT_ONCE || g_beat == G_FRESH || g_beat == G_EITHER);
  if
  :: g_beat == G_FRESH -> g_beat = G_EARLY
  :: else -> skip
  fi;
  resumed_parent = 0; taken_reached = 0; p_sleep = SL_NONE
}

/* run_parent and sleep_parent: the main flow of the parent. */
proctype parent_main() {
  bit cut;
  {
    /* run_parent: "forked_pid_parent = child_pid;", "sigaction(SIGINT,
     * nullptr, &inherited);", "ignoring_parent = ... SIG_IGN;" and
     * "sigaction(SIGINT, &interrupt, nullptr);". The reads change nothing
     * that a signal in between could see, so they are one step with the
     * install. */
    atomic {
      P_STEP ->
      child_pid_set = 1;
      ignoring_parent = (p_disp == D_IGN);
      p_disp = D_HANDLER;
      p_sleep = SL_TOP; /* before the first pass, as at the top of one */
      P_SYS
    };
    /* run_parent: "sigprocmask(SIG_UNBLOCK, &sigint, nullptr);": nothing
     * was blocked at start; "clock_gettime(CLOCK_MONOTONIC, &due);" and
     * "due.tv_sec += 1;", the first deadline, a second ahead */
sleep_top:
    /* sleep_parent: "for (bool written = true;; written = false) {" and
     * "if (resumed_parent != 0) resume_parent(due, false);", in
     * resume_parent: "due->tv_sec = resumed_sec_parent + 1;": the grid a
     * second after the child ended. No system call: a handler that runs
     * once this is done comes before the tests of the deadline below. */
    atomic {
      P_STEP ->
      if
      :: resumed_parent -> resume_parent_later()
      :: else -> beat_due_never_lost(g_beat != G_AT_ONCE); p_sleep = SL_TOP
      fi;
      g_ignored_before = 0;
      P_USER
    };
    /* sleep_parent: "clock_gettime(CLOCK_MONOTONIC, &now);", "if (written
     * && nearly_reached(*due, now, kAfreshNsec)) { *due = now; ... } else
     * if (reached(*due, now)) { ... if (resumed_parent != 0) continue;
     * break; }" (the deadline only). Just after a beat, a deadline passed,
     * or so near that its beat would follow that one at once, is one the
     * write was held past: the sleep is to a second from now; any other is
     * kept. Later, a deadline found passed (after a cut, or one the top
     * set) is the beat due now, written without a sleep, unless a signal
     * has been taken since the top. */
    atomic {
      P_STEP ->
      if
      :: written && (p_sleep == SL_TOP || p_sleep == SL_TOP_LATE) -> /* passed or near: afresh */
        if
        :: g_beat == G_PAST -> g_beat = G_LATE
        :: else -> skip
        fi;
        /* where the signal has been taken, the deadline is now a second
         * from an instant after the death */
        g_after = resumed_parent;
        taken_reached = 0; /* taken before now */
        p_sleep = SL_ABOUT
      :: written && p_sleep == SL_TOP -> /* far enough ahead: kept */
        p_sleep = SL_ABOUT
      :: !written && (p_sleep == SL_TOP || p_sleep == SL_TOP_LATE) && resumed_parent ->
        P_USER; goto sleep_top /* passed, a signal since the top: the top takes it */
      :: !written && (p_sleep == SL_TOP || p_sleep == SL_TOP_LATE) && !resumed_parent ->
        p_sleep = SL_NONE; P_USER; goto beat /* passed: the beat due now */
      :: !written && p_sleep == SL_TOP -> /* ahead */
        p_sleep = SL_ABOUT
      fi;
      written = 0;
      P_USER
    };
    /* sleep_parent: "ignored_since_parent = 0;", then sleep_until_parent:
     * into "clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due,
     * nullptr);". A handler that runs while the parent is here came just
     * before the sleep began, or cut it, or came after its deadline had
     * passed (catcher_parent's delivery chooses); one between the tests
     * above and this is one just before the sleep, which this flag
     * forgets. */
    atomic {
      P_STEP ->
      ignored_since_parent = 0;
      if
      :: p_sleep == SL_ABOUT -> p_sleep = SL_SLEEPING
      :: else -> skip /* its deadline has passed */
      fi;
      P_USER
    };
    /* sleep_until_parent: the sleep returns: "if (failed == 0) return
     * true;" and "if (failed == EINTR) return false;"; then sleep_parent,
     * cut: "if (resumed_parent != 0) { const bool own =
     * ignored_first_parent == 0; resume_parent(due, own); if (own) break;
     * }"; run out: "else if (resumed_parent != 0) { ... const bool ran_out
     * = reached(*due, taken); resume_parent(due, ran_out); if (ran_out)
     * break; } else { break; }"; and "due->tv_sec += 1;". In resume_parent:
     * "if (at_once) { clock_gettime(CLOCK_MONOTONIC, due); }". One step
     * with the return: a handler after the return and before the tests is
     * one that came after the deadline, or found the sleep cut; one after
     * the tests is one that runs at the write, as far as the tests and
     * what follows them can tell. */
    atomic {
      P_STEP ->
      cut = (p_sleep == SL_CUT);
      if
      :: !cut && g_beat == G_FRESH && !g_after -> g_beat = G_OLD /* the old deadline */
      :: else -> skip
      fi;
      g_past = g_after && !cut; /* ran out past a second after the death */
      if
      :: cut && !resumed_parent -> cut = 0; p_sleep = SL_TOP; P_SYS; goto sleep_top /* sleep on */
      :: (cut && resumed_parent && !ignored_first_parent) ||
         (!cut && resumed_parent && taken_reached) -> /* its own cut, or ran out: a beat at once */
        cut = 0; resume_parent_at_once(); P_SYS; goto beat
      :: (cut && resumed_parent && ignored_first_parent) ||
         (!cut && resumed_parent && !taken_reached) -> /* a second after the death */
        cut = 0; resume_parent_later(); P_SYS; goto sleep_top
      :: !cut && !resumed_parent -> p_sleep = SL_NONE; P_SYS; goto beat /* the beat */
      fi
    };
beat:
    /* run_parent: "write_line(kHeartbeat, sizeof kHeartbeat - 1);",
     * "sigprocmask(SIG_BLOCK, &sigint, nullptr);", "if (!reaped_parent)
     * kill(forked_pid_parent, SIGURG);" and "sigprocmask(SIG_UNBLOCK,
     * &sigint, nullptr);". One step: a handler between the write and the
     * block is one just before or after the pass as far as the tick can
     * tell (it sees reaped_parent either way); with SIGINT blocked no
     * handler runs between the check and the kill; a SIGINT sent meanwhile
     * is delivered on the unblock's return. */
    atomic {
      P_STEP ->
      heartbeat_on_fresh_grid(g_beat != G_OLD && g_beat != G_FRESH && g_beat != G_LATE);
      g_beat = G_FREE;
      g_after = 0;
      g_past = 0;
      written = 1; /* for the next pass */
      p_sleep = SL_TOP; /* the tick: before the next pass's sleep */
      if
      :: !reaped_parent ->
        no_signal_to_reaped_child(c_st != S_GONE);
        parent_signals_only_its_child(child_pid_set);
        urg_to_child()
      :: else -> skip
      fi;
      P_SYS
    };
    goto sleep_top
  } unless {
    /* Killed: the kernel tears the parent down while it takes no step, then
     * makes it a zombie; its child is adopted and gets its parent-death
     * signal, unless a sandbox refused the child's prctl, both of them: the
     * refusal is chosen here, where it first makes a difference. */
    atomic {
      p_st >= S_DYING ->
      if
      :: p_st == S_DYING ->
        if
        :: c_death_signal && C_ALIVE ->
          command_gets_the_callers_death_signal(!c_exec || death_signal);
          child_dies(1, 0)
        :: c_death_signal && C_ALIVE -> c_prctl_refused = 1 /* refused */
        :: else -> skip
        fi;
        p_st = S_DEAD
      :: else -> skip /* it exited */
      fi
    }
  }
}

/* catcher_parent returns: "errno = saved_errno;", and SIGINT is unblocked. */
inline handler_returns() {
  from_child = 0;
  late = 0;
  cancelling = 0;
  taken = K_NONE;
  where = W_NONE;
  p_in_handler = 0;
  P_SYS;
  goto end_idle
}

/* catcher_parent: the parent's SIGINT handler. It runs on the parent's
 * thread: while it runs the main flow takes no step. */
proctype parent_handler() {
  byte taken; /* the sender of the SIGINT it took */
  byte where; /* where it took it, against the sleep */
  bit late;
  bit from_child;
  bit cancelling; /* catcher_parent's cancel */
  {
end_idle:
    do
    :: atomic {
         /* delivery: the kernel takes the pending SIGINT with its siginfo,
          * the thread's first, and blocks SIGINT
          * ("sigaddset(&interrupt.sa_mask, SIGINT);") */
         P_DELIVERABLE ->
         p_in_handler = 1;
         if
         :: p_tpending -> /* the thread's own, first */
           p_tpending = 0;
           taken = K_OUTSIDE;
           g_overtaken = g_overtaken || (p_pending && p_kind == K_NOTICE)
         :: else -> p_pending = 0; taken = p_kind; p_kind = K_NONE
         fi;
         /* catcher_parent: "clock_gettime(CLOCK_MONOTONIC, &taken);": where
          * it took the signal, against the sleep. The sleep may have begun
          * or not, unless the delivery was owed on a handler's return: the
          * main flow has not moved since. */
         if
         :: p_sleep == SL_SLEEPING && !p_forced -> /* it cuts the sleep */
           p_sleep = SL_CUT; where = W_CUT
         :: p_sleep == SL_SLEEPING || p_sleep == SL_ABOUT || p_sleep == SL_TOP ->
           where = W_BEFORE /* before the sleep began */
         :: p_sleep == SL_SLEEPING || p_sleep == SL_ABOUT || p_sleep == SL_RAN_OUT ->
           p_sleep = SL_RAN_OUT; where = W_LATE /* after the deadline */
         :: p_sleep == SL_TOP || p_sleep == SL_TOP_LATE -> /* the deadline passed, at the top */
           p_sleep = SL_TOP_LATE; where = W_TOP_LATE
         :: p_sleep == SL_CUT -> where = W_FOUND_CUT /* the sleep was cut already */
         :: p_sleep == SL_NONE -> skip /* out of the sleep */
         fi;
         p_forced = 0;
         /* catcher_parent: "const bool late = late_notice_parent != 0;" and
          * "late_notice_parent = 0;" */
         late = late_notice_parent;
         late_notice_parent = 0;
         /* catcher_parent: "const bool from_child = info->si_code == SI_USER
          * && info->si_pid == forked_pid_parent;" and "const bool cancel =
          * !reaped_parent && !from_child;" */
         from_child = (taken != K_OUTSIDE && child_pid_set);
         cancelling = !reaped_parent && !from_child;
         if
         /* catcher_parent: "if (!reaped_parent && from_child) {" */
         :: !reaped_parent && from_child -> /* the launch notice */
           notice_taken_once(!g_launched);
           g_launched = 1;
           goto wait
         :: else ->
           if
           /* catcher_parent: "else if (ignoring_parent || (late &&
            * from_child)) { ... ignored_since_parent = 1; ... return; }" */
           :: ignoring_parent -> /* ignored */
             g_ignored_before = g_ignored_before ||
               (where == W_BEFORE && (p_sleep == SL_ABOUT || p_sleep == SL_SLEEPING));
             ignored_since_parent = 1;
             handler_returns()
           :: !ignoring_parent && late && from_child -> /* the late notice */
             reused_id_interrupts(taken != K_REUSED);
             stale_return_only_for_the_notice(taken == K_NOTICE || taken == K_REUSED ||
                                              g_cancel_after_start);
             ignored_since_parent = 1;
             handler_returns()
           /* catcher_parent: "else if (cancel) { ... kill(forked_pid_parent,
            * SIGKILL);" */
           :: else ->
             if
             :: cancelling -> g_cancel = 1; goto cancel /* a cancel */
             :: else -> goto wait /* an interrupt, reaped */
             fi
           fi
         fi
       };
cancel:
       /* catcher_parent: "kill(forked_pid_parent, SIGKILL);" */
       atomic {
         p_st == S_RUN ->
         no_signal_to_reaped_child(c_st != S_GONE);
         parent_signals_only_its_child(child_pid_set);
         cancel_kills_command_only_in_a_race(!c_exec || CANCEL_RACE);
         g_cancel_after_start = c_exec;
         g_killed_command = c_exec && C_ALIVE;
         kill_child()
       };
       /* catcher_parent: "waitid(P_PID, static_cast<id_t>(forked_pid_parent),
        * &died, WEXITED | WNOWAIT);" and "if (sigpending(&pending) == 0 &&
        * sigismember(&pending, SIGINT) == 1) { late_notice_parent = 1; }".
        * The wait blocks until the child has died, and leaves it a zombie,
        * which keeps its id: nothing more can come from that id until the
        * reap. One step: an outside SIGINT between the two is not the
        * child's, and the flag excuses only the child's. */
       atomic {
         p_st == S_RUN && c_st == S_DEAD ->
         if
         :: p_pending || p_tpending -> late_notice_parent = 1
         :: else -> skip
         fi
       };
wait:
       /* catcher_parent: "if (waitpid(forked_pid_parent, &status, 0) < 0)
        * { perror("waitpid"); _exit(1); }", "reaped_parent = 1;" and "if
        * (WIFEXITED(status)) _exit(WEXITSTATUS(status));". It blocks while
        * the child lives, stopped or not. Once it has reaped the child, the
        * child's id is free. */
       atomic {
         p_st == S_RUN && c_st >= S_DEAD ->
         if
         :: c_st == S_GONE -> /* "No child processes" */
           no_child_only_on_an_interrupt(taken != K_NOTICE);
           ignored_interrupts_never_end_it(!ignoring_parent || g_launched);
           parent_exits(1)
         :: else ->
           c_st = S_GONE;
           reaped_parent = 1;
           if
           :: !c_signaled -> /* it exited */
             ignored_interrupts_never_end_it(!ignoring_parent || g_launched);
             parent_exits(c_exit_code)
           :: else -> skip /* ended by a signal */
           fi
         fi
       };
       /* catcher_parent, the child ended by a signal: "if (ignoring_parent) { ...
        * sigaction(SIGINT, &ignored, nullptr); }" (SIGINT ignored from here
        * on, and any pending one discarded, as setting SIG_IGN does),
        * "ignored_first_parent = ignored_since_parent;", "taken_sec_parent =
        * taken.tv_sec;", "resumed_parent = 1;" and the
        * return: back to the heartbeat. No step of the main flow comes in
        * between; a signal may. */
       atomic {
         p_st == S_RUN ->
         if
         :: ignoring_parent ->
           p_disp = D_IGN; p_pending = 0; p_kind = K_NONE; p_tpending = 0
         :: else -> skip
         fi;
         if
         :: where == W_LATE || where == W_TOP_LATE -> taken_reached = 1
         :: where == W_NONE -> /* out of the sleep: its deadline moved on, and
                                * the instant may be past the next one too */
           if
           :: taken_reached = 1
           :: taken_reached = 0
           fi
         :: else -> taken_reached = 0
         fi;
         if
         :: where == W_CUT && g_ignored_before -> g_beat = G_EITHER
         :: (where == W_CUT && !g_ignored_before) || where == W_LATE -> g_beat = G_AT_ONCE
         :: where == W_BEFORE || where == W_TOP_LATE || where == W_FOUND_CUT ->
           g_beat = G_FRESH /* before the sleep began, or went on after a cut */
         :: else -> skip
         fi;
         ignored_first_parent = ignored_since_parent;
         resumed_parent = 1;
         handler_returns()
       }
    od
  } unless { p_st >= S_DYING }
}

/* run_child and send_notice_child: the child's main flow, then the
 * command. */
proctype child_main() {
  byte fd;
  bit ok;
  bit refused;
  bit cmd_signalled;
  {
    /* run_child: "prctl(PR_SET_PDEATHSIG, static_cast<unsigned
     * long>(SIGKILL));", "if (getppid() == 0) {
     * (void)!write(STDERR_FILENO, kOutsideNamespace, ...); _exit(1); }" and
     * "if (getppid() != parent_pid) _exit(1);". One step: a parent that
     * dies between the prctl and the checks kills the child as one that
     * dies just after them does; one that died before the prctl is seen by
     * the checks (the kernel sends no parent-death signal for a death
     * before it was set). Where a sandbox refuses the prctl, the checks
     * alone, as the count loop's: nothing reads the prctl's result, so the
     * refusal is chosen where it first tells, at the parent's death. */
    atomic {
      C_STEP ->
      c_death_signal = 1; /* SIGKILL, until the exec */
      if
      :: outside_namespace || p_st >= S_DEAD -> child_dies(0, 1) /* it ends */
      :: else -> skip
      fi;
      C_SYS
    };
    /* run_child: "sigaction(SIGURG, &tick, &inherited_urg);" */
    atomic { C_STEP -> c_urg_disp = D_HANDLER; C_SYS };
    /* run_child: "sigprocmask(SIG_UNBLOCK, &urg, &inherited_mask);":
     * nothing was blocked at start */
    /* run_child: "const int parent_fd =
     * open_pidfd_child(parent_pid);" */
    atomic {
      C_STEP ->
      if
      :: p_st == S_GONE ->
        /* ESRCH, or a stranger's process under the reused id */
        if
        :: fd = T_NONE
        :: fd = T_STRANGER
        fi
      :: else -> fd = T_PARENT
      fi;
      C_SYS
    };
count_top:
    /* run_child: "while (count_child < kTicksToLaunch) { if (getppid() !=
     * parent_pid) _exit(1); }", and past it send_notice_child: "if
     * (getppid() != parent_pid) _exit(1);". One step: the test reads what
     * the handler writes, the call what the parent's death changes, and
     * each may change between the two as well as before or after. */
    atomic {
      C_STEP ->
      if
      :: p_st >= S_DEAD -> g_orphan_exit = 1; child_dies(0, 1)
      :: else -> skip
      fi;
      if
      :: count_child < TICKS -> C_SYS; goto count_top
      :: else -> C_SYS
      fi
    };
    /* send_notice_child: "if (parent_fd >= 0) sent =
     * send_by_pidfd_child(parent_fd, SIGINT);" and "if (parent_fd
     * < 0 || (sent != 0 && errno != ESRCH)) { sent = kill(parent_pid,
     * SIGINT); }". One step: a refusal does not depend on the parent, and
     * an ESRCH takes no kill after it. The refusal (ENOSYS from an old
     * kernel, EPERM or ENOSYS from a sandbox's filter) comes where it makes
     * a difference, where the parent may die; a refused pidfd_open
     * ("parent_fd < 0") leads to the same kill. */
    atomic {
      C_STEP ->
      notice_after_five_ticks(g_ticks_taken >= TICKS);
      ok = 0;
      if
      :: fd == T_NONE -> skip
      :: fd == T_STRANGER -> notice_only_to_the_parent(false)
      :: fd == T_PARENT && e_kill > 0 -> refused = 1 /* refused */
      :: fd == T_PARENT && p_st == S_GONE -> skip /* ESRCH */
      :: fd == T_PARENT && p_st != S_GONE ->
        g_dead_at_notice = (p_st >= S_DEAD);
        int_to_parent(K_NOTICE);
        ok = 1
      fi;
      if
      :: fd == T_NONE || refused ->
        if
        :: p_st == S_GONE ->
          /* the id may name a stranger: with the pidfd refused, the parent
           * may die and be reaped between the check and the kill */
          notice_only_to_the_parent(refused);
          g_notice_to_free_id = 1
        :: else ->
          g_dead_at_notice = (p_st >= S_DEAD);
          int_to_parent(K_NOTICE);
          ok = 1
        fi
      :: else -> skip
      fi;
      C_SYS
    };
    /* send_notice_child: "if (sent != 0 || getppid() != parent_pid)
     * _exit(1);";
     * run_child: "sigaction(SIGURG, &inherited_urg, nullptr);",
     * "sigprocmask(SIG_SETMASK, &inherited_mask, nullptr);" (nothing was
     * blocked at start), "prctl(PR_SET_PDEATHSIG, static_cast<unsigned
     * long>(death_signal));" and "execvp(argv[1], &argv[1]);" (a failed
     * start is a command that exits 1). One step: a parent that dies
     * between the check and the last prctl kills the child, as one that
     * died just before the step; what comes between that prctl and the
     * exec is, to the others, what comes just after the exec. */
    atomic {
      C_STEP ->
      if
      :: !ok || p_st >= S_DEAD -> g_orphan_exit = (p_st >= S_DEAD); child_dies(0, 1)
      :: else -> skip
      fi;
      /* a pending tick goes with the handler */
      c_urg_disp = D_DFL;
      c_urg_pending = 0;
      /* the caller's, or none */
      c_death_signal = death_signal;
      orphan_never_starts(!g_dead_at_notice);
      g_started_while_dying = (p_st == S_DYING);
      start_after_cancel_only_in_a_race(!g_cancel || CANCEL_RACE || g_started_while_dying);
      g_started_after_cancel = g_cancel;
      c_exec = 1;
      fd = T_NONE; ok = 0; refused = 0; /* not used again */
      C_SYS
    };
    /* The command: it exits, or a signal ends it, and it may first send
     * SIGINT to its parent ("kill(getppid(), SIGINT)") or its group
     * ("kill(0, SIGINT)"). */
cmd:
    if
    :: atomic { /* the command exits with its status */ C_STEP -> child_dies(0, CMD_CODE) }
    :: atomic { /* a signal of its own ends the command */ C_STEP -> child_dies(1, 0) }
    :: atomic {
         /* the command: "kill(getppid(), SIGINT)" */
         C_STEP && !cmd_signalled ->
         cmd_signalled = 1;
         int_to_parent(K_CMD)
       };
       goto cmd
    :: atomic {
         /* the command: "kill(0, SIGINT)" */
         C_STEP && !cmd_signalled ->
         cmd_signalled = 1;
         int_to_parent(K_CMD);
         int_to_child()
       };
       goto cmd
    fi
  } unless { c_st >= S_DEAD }
}

/* catcher_child: the child's SIGURG handler, on the child's thread. */
proctype child_handler() {
  {
end_idle:
    do
    :: atomic {
         /* delivery; SIGURG is blocked while it runs
          * ("sigaddset(&tick.sa_mask, SIGURG);") */
         C_DELIVERABLE ->
         orphan_never_answers(p_st < S_DEAD || c_prctl_refused);
         c_forced = 0;
         c_urg_pending = 0;
         if
         :: g_ticks_taken < TICKS -> g_ticks_taken++
         :: else -> skip
         fi;
         /* catcher_child: "count_child = count_child + 1;" */
         if
         :: count_child < COUNT_MAX -> count_child++
         :: else -> skip
         fi;
         /* catcher_child: "write_line(kAnswer, sizeof kAnswer - 1);" and
          * the return, which unblocks SIGURG. One step with the delivery: a
          * tick sent while it runs stays pending until the return, which is
          * the same as one sent just after it. */
         C_SYS
       }
    od
  } unless { c_st >= S_DEAD }
}

/* A user who sees nothing happen and interrupts again: after the
 * environment, RESCUE more interrupts, each sent while none is pending. One
 * that merges with another SIGINT on its way does not count: the user
 * presses again. */
inline rescue_to_parent() {
  if
  :: P_ALIVE && p_pending && p_disp == D_HANDLER -> left++ /* merged */
  :: else -> skip
  fi;
  int_to_parent(K_OUTSIDE)
}

/* The start, then everyone else, within a budget: a terminal or another
 * process; then the rescuer. */
init {
  byte ints;
  byte urgs;
  byte stops;
  byte kills;
  byte left;
  atomic {
    if
    :: sigint_at_start = DEFAULT; p_disp = D_DFL; c_int_disp = D_DFL
    :: sigint_at_start = IGNORED; p_disp = D_IGN; c_int_disp = D_IGN
    fi;
#ifdef DEATH_SIGNAL
    death_signal = 1;
#endif
#ifdef ENV_INT
    e_int = ENV_INT;
    e_urg = ENV_URG;
    e_stop = ENV_STOP;
    e_kill = ENV_KILL;
#else
    if
    :: e_int = 2
    :: e_int = 1; e_urg = 1
    :: e_int = 1; e_stop = 1
    :: e_int = 1; e_kill = 1
    :: e_urg = 1; e_stop = 1; e_kill = 1
    :: e_int = 2; outside_namespace = 1
    fi;
#endif
#ifdef RESCUE
    if
    :: rescue = 1
    :: rescue = 2
    fi;
#endif
    ints = e_int;
    urgs = e_urg;
    stops = e_stop;
    kills = e_kill;
    left = rescue;
    run parent_main();
    run parent_handler();
    run child_main();
    run child_handler()
  };
  do
#ifndef GROUP_INTERRUPTS_ONLY
  :: atomic {
       /* an outside SIGINT to the parent alone: "kill -INT" of its id */
       ints > 0 && P_ALIVE ->
       ints--;
       g_disturbed = g_disturbed || sigint_at_start == DEFAULT;
       int_to_parent(K_OUTSIDE)
     }
  :: atomic {
       /* an outside SIGINT to the parent's thread: tgkill of its id */
       ints > 0 && P_ALIVE ->
       ints--;
       g_disturbed = g_disturbed || sigint_at_start == DEFAULT;
       int_to_parent_thread()
     }
  :: atomic {
       /* an outside SIGINT to the parent alone from a process that took
        * the reaped child's id: "kill -INT" of the parent's id */
       ints > 0 && P_ALIVE && c_st == S_GONE ->
       ints--;
       g_disturbed = g_disturbed || sigint_at_start == DEFAULT;
       int_to_parent(K_REUSED)
     }
#endif
  :: atomic {
       /* an outside SIGINT to the process group: a terminal's interrupt, or
        * "kill -INT" of the group */
       ints > 0 && P_ALIVE ->
       ints--;
       g_disturbed = g_disturbed || sigint_at_start == DEFAULT
     };
     int_to_group()
  :: atomic { /* an outside SIGURG to the child */ urgs > 0 && C_ALIVE -> urgs--; urg_to_child() }
  :: atomic { /* SIGSTOP to the parent */ stops > 0 && p_st == S_RUN -> stops--; p_st = S_STOP }
  :: atomic { /* SIGSTOP to the child */ stops > 0 && c_st == S_RUN -> stops--; c_st = S_STOP }
  :: atomic { /* SIGCONT to the parent */ p_st == S_STOP -> cont_parent() }
  :: atomic { /* SIGCONT to the child */ c_st == S_STOP -> cont_child() }
  :: atomic {
       /* SIGKILL to the parent */
       kills > 0 && P_ALIVE -> kills--; g_disturbed = 1; parent_killed()
     }
  :: atomic { /* SIGKILL to the child */ kills > 0 && C_ALIVE -> kills--; g_disturbed = 1; kill_child() }
  :: atomic { /* the launcher's caller reaps it */ p_st == S_DEAD -> p_st = S_GONE }
  :: atomic {
       /* the environment is done */
       p_st != S_STOP && c_st != S_STOP && p_st != S_DEAD ->
       ints = 0; urgs = 0; stops = 0; kills = 0
     };
     break
  od;
  do
  :: atomic {
       /* the rescuer: a SIGINT to the parent alone */
       left > 0 && P_ALIVE && !p_pending && !p_tpending ->
       left--;
       g_disturbed = g_disturbed || sigint_at_start == DEFAULT;
       int_to_parent(K_OUTSIDE)
     }
  :: atomic {
       /* the rescuer: a SIGINT to the process group */
       left > 0 && P_ALIVE && !p_pending && !p_tpending ->
       left--;
       g_disturbed = g_disturbed || sigint_at_start == DEFAULT
     };
     if
     :: atomic { /* the group's SIGINT reaches the parent */ skip; rescue_to_parent() };
        atomic { /* the group's SIGINT reaches the child */ skip; int_to_child() }
     :: atomic { /* the group's SIGINT reaches the child */ skip; int_to_child() };
        atomic { /* the group's SIGINT reaches the parent */ skip; rescue_to_parent() }
     fi
  :: atomic { /* the rescuer is done */ left == 0 || !P_ALIVE -> left = 0 }; break
  od;
  /* the launcher's caller reaps it */
  if
  :: atomic { p_st == S_DEAD -> p_st = S_GONE }
  :: skip
  fi
}

/* The claims. A launcher that ended, killed or not. */
#define ENDED (p_st >= S_DEAD)
#define CMD_EXITED (c_exec && c_st >= S_DEAD && !c_signaled)
#define STATUS_PASSED ((p_end == E_EXIT && p_code == CMD_CODE) || p_end == E_KILLED)

/* After the command exits, the launcher ends with its status (unless it was
 * killed meanwhile): where SIGINT was at its default at start, ... */
ltl command_status_passed_default_start {
  [] ((CMD_EXITED && sigint_at_start == DEFAULT) -> <> STATUS_PASSED)
}
/* ...and either way but for a notice that merged with an outside SIGINT. */
ltl command_status_passed_unless_merged {
  [] ((CMD_EXITED && !g_merged) -> <> STATUS_PASSED)
}
/* Known to fail: where SIGINT was ignored at start, such a merge leaves the
 * command's status unheard. */
ltl command_status_passed_ignored_start {
  [] ((CMD_EXITED && sigint_at_start == IGNORED) -> <> STATUS_PASSED)
}

/* With RESCUE: the launcher ends, given two more interrupts, where SIGINT
 * was at its default at start. */
ltl ends_default_start { <> (ENDED || rescue == 1 || sigint_at_start == IGNORED) }
/* Known to fail: given only one. */
ltl ends_default_start_one_interrupt {
  <> (ENDED || rescue == 2 || sigint_at_start == IGNORED)
}
/* Known to fail: where SIGINT was ignored at start, interrupts change
 * nothing. */
ltl ends_ignored_start { <> (ENDED || rescue == 1 || sigint_at_start == DEFAULT) }

/* The command starts, unless a SIGKILL or a SIGINT that can act came, or
 * the child cannot see its parent. */
ltl launches { <> (c_exec || g_disturbed || outside_namespace) }
/* An orphaned child never stands still: it ends or is the command. */
ltl orphan_ends { [] ((ENDED && !c_exec) -> <> (c_st >= S_DEAD || c_exec)) }
/* The heartbeat never stops but while the parent waits for the child. */
ltl heartbeat_goes_on { [] <> (parent_main@beat || p_in_handler || ENDED) }

/* Known to fail: a command starts after the parent took an interrupt as a
 * cancel. Each of the next three shows one race doing it alone; the
 * assertion start_after_cancel_only_in_a_race says there is no fourth. This
 * and cancel_never_kills_command hold with GROUP_INTERRUPTS_ONLY. */
ltl no_start_after_cancel { [] !g_started_after_cancel }
/* Known to fail: the notice merged with the interrupt. */
ltl no_start_after_cancel_by_merge {
  [] !(g_started_after_cancel && g_merged && !g_notice_in_cancel && !g_overtaken)
}
/* Known to fail: the notice came while the cancel was handled. */
ltl no_start_after_cancel_in_the_cancel {
  [] !(g_started_after_cancel && g_notice_in_cancel && !g_merged && !g_overtaken)
}
/* Known to fail: an interrupt sent to the parent's thread was taken before
 * the pending notice. */
ltl no_start_after_cancel_by_overtaking {
  [] !(g_started_after_cancel && g_overtaken && !g_merged && !g_notice_in_cancel)
}
/* Known to fail: the cancel's SIGKILL kills a command that has started. */
ltl cancel_never_kills_command { [] !g_killed_command }
/* The notice always finds the parent's handler in place. Known to fail
 * only where outside SIGURGs alone can take the child to the threshold
 * before the parent has installed it (TICKS=1 with an extra SIGURG stands
 * for five of them at once). */
ltl notice_finds_the_handler { [] !g_notice_unhandled }
/* Known to fail where a sandbox refuses the child's prctl: the parent may
 * die between the child's last check and the notice, which then goes to its
 * zombie: nobody takes it, and the child ends without starting the command
 * (orphan_never_starts). With the prctl, the child dies with the parent. */
ltl orphan_sends_nothing { [] !g_dead_at_notice }
/* Known to fail: a parent killed in the instant before the notice is
 * still the child's parent while the kernel tears it down; the notice is
 * accepted, and the command starts, to be orphaned. */
ltl killed_parent_starts_nothing { [] !g_started_while_dying }
/* The command never outlives the launcher. Known to fail without a
 * parent-death signal (a launcher killed while the command runs, or
 * killed just before the notice); holds with DEATH_SIGNAL, but where a
 * sandbox refuses prctl, which loses the signal for the command. */
ltl command_dies_with_the_launcher { [] !(ENDED && c_exec && C_ALIVE && !c_prctl_refused) }
/* An orphan whose prctl was not refused is killed by SIGKILL as its parent
 * dies: no check of its own sees the parent gone but the first, where the
 * parent died before the prctl. */
ltl orphan_killed_by_sigkill { [] !(g_orphan_exit && !c_prctl_refused) }
/* Known to fail: with the pidfd refused, the notice's kill goes to the id of
 * a parent that its caller has just reaped. */
ltl notice_never_to_a_free_id { [] !g_notice_to_free_id }
/* After a notice taken before the sleep began, or after an ignored
 * interrupt had cut it short, the first heartbeat comes a second after the
 * command ended, never at once: no cut but the notice's own passes for it
 * (with SIGINT ignored at start, the parent ignores SIGINT from the
 * command's death on; at its default, an interrupt then ends the
 * launcher). */
ltl first_beat_a_second_after_the_death { [] (g_beat != G_EARLY) }
