/*
 * handshake.pml: the launcher's handshake, for the SPIN model checker.
 *
 * Both processes of the launcher, the command the child becomes, and a
 * bounded environment that signals, stops, continues and kills them; with
 * signals as the Linux kernel treats them:
 *  - one pending bit per signal and process: a send while the signal is
 *    pending merges with it, and the siginfo of the first sender is kept;
 *  - the mask: SIGINT blocked around the parent's tick and while its handler
 *    runs, SIGURG while the child's handler runs; a blocked signal stays
 *    pending and comes as soon as it is unblocked;
 *  - delivery between any two steps of the main flow, and at the latest when
 *    the next system call returns (the "forced" flags below);
 *  - a sleep cut by a handled signal (clock_nanosleep is never restarted);
 *    other slow calls are restarted (SA_RESTART): the only ones a handler can
 *    interrupt are the heartbeat's write and poll, which write_line finishes
 *    whole either way, so the write is one step here, with a handler run
 *    before or after it;
 *  - the sender as siginfo gives it: si_code SI_USER and si_pid the child's
 *    for the child's notice and for any kill the command makes, anything
 *    else for an outside sender or a terminal;
 *  - a dead process stays a zombie until its parent reaps it: kill then
 *    still succeeds and does nothing, waitpid reaps it; once reaped, its id
 *    is free and may name another process, so kill of that id may reach a
 *    stranger and waitpid fails with ECHILD; a pidfd names the process
 *    itself and fails with ESRCH once it is reaped;
 *  - stop and continue: a stopped process takes no step; SIGKILL ends it
 *    at once, a SIGINT of default action stays pending until it continues;
 *    an ignored signal is discarded when sent;
 *  - a dead parent's child is adopted at once, so getppid() changes then.
 *
 * Every step names, in its comment, the function of src/ and the statement
 * it mirrors. Function names and quoted statements are used rather than
 * line numbers, which drift: a change to the protocol in src/ changes the
 * step that quotes it, in the same commit (model/check.sh fails on a quote
 * that src/ no longer holds). A step is atomic where nothing that another
 * process can see or do tells its parts apart; each says why.
 *
 * Left out: timing (a sleep ends at its deadline at some point, a beat is
 * a step), the kernel itself (taken as the rules above), scheduling beyond
 * fairness (the claims assume that a process that can run runs at some
 * point), the command's own behaviour beyond ending and signalling (it
 * keeps the SIGINT disposition it inherits), the text of the lines, and the
 * process before the split. Started with no signal blocked: the launcher's
 * unblocking of its own signals at start then changes nothing and is not a
 * step.
 *
 * What the environment does is one of these, chosen first (every pair of
 * kinds of outside action, in every interleaving): two SIGINTs; one and an
 * extra SIGURG; one and a stop; one and a SIGKILL; an extra SIGURG, a stop
 * and a SIGKILL; or, with a parent outside the child's PID namespace, two
 * SIGINTs. Each SIGINT goes to the parent alone or to its process group;
 * each stop is of one process, continued later; each SIGKILL is of one
 * process. Where a process may be killed, pidfd_send_signal may also be
 * refused (an old kernel, a sandbox's filter). Both ways of starting apply
 * throughout: SIGINT at its default, or ignored (a shell's background
 * job).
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
 *                 alone or to the group in either order
 *   TICKS=n       the launch threshold (5, as kTicksToLaunch)
 *   FAULT_...     a fault seeded into the protocol, to show that the checks
 *                 catch it (model/check.sh --faults)
 * model/check.sh runs every check and says what each one found.
 */

/* kTicksToLaunch. With TICKS=1, one extra SIGURG stands for as many outside
 * SIGURGs as take the child to the threshold on their own. */
#ifndef TICKS
#define TICKS 5
#endif
#define TICKS_TO_LAUNCH TICKS
#define COUNT_MAX (TICKS + 1) /* counts above the threshold are all alike */
#define CMD_CODE 3        /* the command's own exit status */

/* SIGINT and SIGURG dispositions */
#define D_DFL 0
#define D_IGN 1
#define D_HANDLER 2

/* process states */
#define S_RUN 0
#define S_STOP 1
#define S_DEAD 2 /* a zombie: dead, its id still held */
#define S_GONE 3 /* reaped: its id is free */

/* who sent the pending SIGINT of the parent */
#define K_NONE 0
#define K_NOTICE 1  /* the child's launch notice: SI_USER, the child's id */
#define K_CMD 2     /* the command's own kill: SI_USER, the child's id */
#define K_OUTSIDE 3 /* anyone else, or a terminal */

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

/* the start, and what the environment and the rescuer may do */
byte sigint_at_start; /* 0 before the start, then DEFAULT or IGNORED */
bit outside_namespace;
byte e_int;
byte e_urg;
byte e_stop;
byte e_kill;
byte rescue;

/* the parent's kernel state */
byte p_st = S_RUN;
byte p_disp = D_DFL;
bit p_pending;
byte p_kind = K_NONE;
bit p_blocked;
bit p_in_handler;
bit p_forced;
bit p_sleeping;
bit p_cut;
byte p_end = E_NONE;
byte p_code;

/* the parent's variables (src/parent.cc) */
bit child_pid_set; /* child_pid_parent holds the child's id, not 0 */
bit ignoring_parent;
bit reaped_parent;
bit launched_parent;
bit resumed_parent;

/* the child's kernel state */
byte c_st = S_RUN;
byte c_urg_disp = D_DFL;
bit c_urg_pending;
byte c_int_disp = D_DFL;
bit c_int_pending;
bit c_forced;
bit c_exec;     /* the child has become the command */
bit c_signaled; /* it ended by a signal, not by exit */
byte c_exit_code;

/* the child's variable (src/child.cc) */
byte count_child;

/* ghosts: what happened, for the properties */
bit g_merged;           /* the notice came while an outside SIGINT was pending */
bit g_cancel;           /* catcher_parent took an interrupt as a cancel */
bit g_notice_in_cancel; /* the notice came while that cancel was handled */
bit g_dead_at_notice;   /* the parent was dead when the notice went out */
bit g_stale;            /* the heartbeat resumed; the deadline is the old one */
bit g_late;             /* a sleep ran out at the old deadline after that */
bit g_started_after_cancel; /* the command started after a cancel was taken */
bit g_killed_command;   /* the cancel's SIGKILL hit the command */
bit g_notice_to_free_id; /* the notice went to the id of a reaped parent */
bit g_disturbed;        /* a SIGKILL, or a SIGINT that SIGINT's start lets act */
bit g_notice_unhandled; /* the notice came before the parent's handler */

#define P_ALIVE (p_st <= S_STOP)
#define C_ALIVE (c_st <= S_STOP)
#define P_DELIVERABLE \
  (p_pending && !p_blocked && !p_in_handler && p_st == S_RUN && p_disp == D_HANDLER)
#define C_DELIVERABLE (c_urg_pending && c_st == S_RUN)
/* A step of a main flow: the process runs, is not in its handler, and owes
 * no delivery from the system call it last returned from. */
#define P_STEP (p_st == S_RUN && !p_in_handler && !(p_forced && P_DELIVERABLE))
#define C_STEP (c_st == S_RUN && !(c_forced && C_DELIVERABLE))
/* The end of a step: a system call delivers what is pending on its return. */
#define P_SYS p_forced = P_DELIVERABLE
#define P_USER p_forced = 0
#define C_SYS c_forced = C_DELIVERABLE
#define C_USER c_forced = 0

/* The state comes last: once it says dead, the process's "unless" escapes
 * and nothing after it in the step would run. */
inline parent_dies(end, code) {
  p_end = end;
  p_code = code;
  p_st = S_DEAD
}

inline child_dies(signaled, code) {
  c_signaled = signaled;
  c_exit_code = code;
#ifdef FAULT_SIGCHLD_IGNORED
  /* main: without "std::signal(SIGCHLD, SIG_DFL)" an ignored SIGCHLD makes
   * the kernel reap the child at once */
  c_st = S_GONE
#else
  c_st = S_DEAD
#endif
}

/* A SIGINT sent to the parent. */
inline int_to_parent(kind) {
  if
  :: P_ALIVE ->
    if
    :: kind == K_NOTICE && p_disp != D_HANDLER -> g_notice_unhandled = 1
    :: else -> skip
    fi;
    if
    :: p_disp == D_IGN -> skip /* discarded when sent */
    :: p_disp == D_DFL && p_st == S_RUN && !p_blocked -> parent_dies(E_KILLED, 0)
    :: else ->
      if
      :: p_pending ->
        /* merges: the first sender's siginfo is kept */
        if
        :: kind == K_NOTICE && p_kind == K_OUTSIDE -> g_merged = 1
        :: else -> skip
        fi
      :: else -> p_pending = 1; p_kind = kind
      fi;
      if
      :: kind == K_NOTICE && p_in_handler && g_cancel && !reaped_parent ->
        g_notice_in_cancel = 1
      :: else -> skip
      fi
    fi
  :: else -> skip /* a zombie takes no signal; kill still returns 0 */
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
  :: p_pending && p_disp == D_DFL && !p_blocked -> parent_dies(E_KILLED, 0)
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

/* run_parent and sleep_parent: the main flow of the parent. */
proctype parent_main() {
  bit cut;
  {
    /* run_parent: "child_pid_parent = child_pid;", "sigaction(SIGINT,
     * nullptr, &inherited);", "ignoring_parent = ... SIG_IGN;" and
     * "sigaction(SIGINT, &interrupt, nullptr);". The reads change nothing
     * that a signal in between could see, so they are one step with the
     * install. */
    atomic {
      P_STEP ->
#ifndef FAULT_PID_AFTER_HANDLER
      child_pid_set = 1;
#endif
      ignoring_parent = (p_disp == D_IGN);
      p_disp = D_HANDLER;
      P_SYS
    };
#ifdef FAULT_PID_AFTER_HANDLER
    /* the fault: "child_pid_parent = child_pid;" after the install */
    atomic { P_STEP -> child_pid_set = 1; P_USER };
#endif
    /* run_parent: "sigprocmask(SIG_UNBLOCK, &sigint, nullptr);": nothing
     * was blocked at start */
sleep_top:
    /* sleep_parent: "if (resumed_parent != 0) { resumed_parent = 0;
     * due->tv_sec = resumed_sec_parent + 1; ... }", then into
     * "clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, due, nullptr)". A
     * handler that runs while the parent is here came just before the
     * sleep began, or cut it (catcher_parent's delivery chooses). The
     * restart of a late pass, "if (reached(*due, now)) { *due = now; ...
     * }", moves the deadline only: timing, which the model leaves out. */
    atomic {
      P_STEP ->
      if
      :: resumed_parent -> resumed_parent = 0; g_stale = 0; g_late = 0
      :: else -> skip
      fi;
      p_sleeping = 1;
      P_USER
    };
    /* sleep_parent: the sleep returns: "const bool cut = ... != 0;"; then
     * "if (cut && resumed_parent != 0) { resumed_parent = 0;
     * clock_gettime(CLOCK_MONOTONIC, due); break; }" and "if (!cut &&
     * resumed_parent == 0) break;". One step with the return: a handler
     * after the return and before the tests is one that cut the sleep or
     * came before it began, or one after the tests, as far as the tests and
     * what follows them can tell. */
    atomic {
      P_STEP && (p_sleeping || p_cut) ->
      if
      :: p_cut -> cut = 1 /* cut by a handled signal */
      :: else -> cut = 0; g_late = g_stale /* the deadline */
      fi;
      p_sleeping = 0;
      p_cut = 0;
      if
      :: cut && resumed_parent ->
        resumed_parent = 0; g_stale = 0; g_late = 0; cut = 0; P_SYS; goto beat
#ifdef FAULT_GRID
      /* the fault: "if (!cut) break;" */
      :: !cut -> P_SYS; goto beat
#else
      :: !cut && !resumed_parent -> P_SYS; goto beat
#endif
      :: else -> cut = 0; P_SYS; goto sleep_top
      fi
    };
beat:
#ifndef FAULT_TICK_UNBLOCKED
    /* run_parent: "write_line(kHeartbeat, sizeof kHeartbeat - 1);",
     * "sigprocmask(SIG_BLOCK, &sigint, nullptr);", "if (!reaped_parent)
     * kill(child_pid_parent, SIGURG);" and "sigprocmask(SIG_UNBLOCK,
     * &sigint, nullptr);". One step: a handler between the write and the
     * block is one just before or after the pass as far as the tick can
     * tell (it sees reaped_parent either way); with SIGINT blocked no
     * handler runs between the check and the kill; a SIGINT sent meanwhile
     * is delivered on the unblock's return. */
    atomic {
      P_STEP ->
      /* heartbeat_on_fresh_grid: after the heartbeat resumed, no beat
       * comes at a deadline of the old grid */
      assert(!g_late);
      if
      :: !reaped_parent ->
        /* no_signal_to_reaped_child */
        assert(c_st != S_GONE);
        /* parent_signals_only_its_child */
        assert(child_pid_set);
        urg_to_child()
      :: else -> skip
      fi;
      P_SYS
    };
#else
    /* run_parent: "write_line(kHeartbeat, sizeof kHeartbeat - 1);" and the
     * fault: "if (!reaped_parent)" with SIGINT not blocked */
    atomic {
      P_STEP ->
      /* heartbeat_on_fresh_grid */
      assert(!g_late);
      if
      :: reaped_parent -> P_SYS; goto sleep_top
      :: else -> P_SYS
      fi
    };
    /* the fault: "kill(child_pid_parent, SIGURG);" with SIGINT not blocked */
    atomic {
      P_STEP ->
      /* no_signal_to_reaped_child */
      assert(c_st != S_GONE);
      /* parent_signals_only_its_child */
      assert(child_pid_set);
      urg_to_child();
      P_SYS
    };
#endif
    goto sleep_top
  } unless { p_st >= S_DEAD }
}

/* catcher_parent: the parent's SIGINT handler. It runs on the parent's
 * thread: while it runs the main flow takes no step. */
proctype parent_handler() {
  byte taken;
  bit from_child;
  {
end_idle:
    do
    :: atomic {
         /* delivery: the kernel takes the pending SIGINT with its siginfo and
          * blocks SIGINT ("sigaddset(&interrupt.sa_mask, SIGINT);"); a
          * sleep it comes into is cut, unless it came just before it */
         P_DELIVERABLE ->
         p_in_handler = 1;
         p_forced = 0;
         p_pending = 0;
         taken = p_kind;
         p_kind = K_NONE;
         if
         :: p_sleeping -> p_sleeping = 0; p_cut = 1 /* it cuts the sleep */
         :: p_sleeping -> skip /* it came just before the sleep began */
         :: else -> skip
         fi;
         /* catcher_parent: "const bool from_child = info->si_code == SI_USER
          * && info->si_pid == child_pid_parent;" */
         from_child = (taken != K_OUTSIDE && child_pid_set);
         if
         /* catcher_parent: "if (!reaped_parent && from_child) {
          * launched_parent = 1; }" */
         :: !reaped_parent && from_child ->
           /* notice_taken_once: only the first notice is a launch */
           assert(!launched_parent);
           launched_parent = 1;
           from_child = 0;
           goto wait
         /* catcher_parent: "else if (ignoring_parent || (reaped_parent &&
          * from_child && !launched_parent)) { ... return; }" */
#ifdef FAULT_NO_STALE_RETURN
         :: else -> if
           :: ignoring_parent ->
#else
         :: else -> if
           :: ignoring_parent || (reaped_parent && from_child && !launched_parent) ->
#endif
             from_child = 0; taken = K_NONE; p_in_handler = 0; P_SYS; goto end_idle
           /* catcher_parent: "else if (!reaped_parent) { ...
            * kill(child_pid_parent, SIGKILL); }" */
           :: else -> if
             :: !reaped_parent -> g_cancel = 1; from_child = 0; goto cancel
             :: else -> from_child = 0; goto wait
             fi
           fi
         fi
       };
cancel:
       /* catcher_parent: "kill(child_pid_parent, SIGKILL);" */
       atomic {
         p_st == S_RUN ->
         /* no_signal_to_reaped_child */
         assert(c_st != S_GONE);
         /* parent_signals_only_its_child: with the id still 0, this kill
          * would go to the whole process group */
         assert(child_pid_set);
         g_killed_command = c_exec && C_ALIVE;
         /* cancel_kills_command_only_in_a_race: it does only when the notice
          * merged with the interrupt or came while it was handled */
         assert(!c_exec || g_merged || g_notice_in_cancel);
         kill_child()
       };
wait:
       /* catcher_parent: "if (waitpid(child_pid_parent, &status, 0) < 0)
        * { std::perror("waitpid"); _exit(1); }", "reaped_parent = 1;", "if
        * (WIFEXITED(status)) _exit(WEXITSTATUS(status));" and, ended by a
        * signal, "resumed_parent = 1;" and the return. It blocks while the
        * child lives, stopped or not. */
       atomic {
         p_st == S_RUN && c_st >= S_DEAD ->
         if
         :: c_st == S_GONE ->
           /* no_child_only_on_an_interrupt: "No child processes" answers an
            * interrupt or the command's kill, never the launch notice */
           assert(taken != K_NOTICE);
           /* ignored_interrupts_never_end_it: with SIGINT ignored at start,
            * only the child's own SIGINT leads to an exit */
           assert(!ignoring_parent || launched_parent);
           parent_dies(E_EXIT, 1)
         :: else ->
           c_st = S_GONE;
           reaped_parent = 1;
           if
           :: !c_signaled ->
             /* ignored_interrupts_never_end_it */
             assert(!ignoring_parent || launched_parent);
             parent_dies(E_EXIT, c_exit_code)
           :: else ->
             resumed_parent = 1;
             g_stale = 1;
             taken = K_NONE;
             p_in_handler = 0;
             P_SYS
           fi
         fi
       }
    od
  } unless { p_st >= S_DEAD }
}

/* run_child and notify_child: the child's main flow, then the command. */
proctype child_main() {
  byte fd;
  bit ok;
  bit esrch;
  bit refused;
  bit cmd_signalled;
  {
    /* run_child: "if (getppid() == 0) { (void)!write(STDERR_FILENO,
     * kOutsideNamespace, ...); _exit(1); }" */
    atomic {
      C_STEP ->
      if
      :: outside_namespace -> child_dies(0, 1)
      :: else -> skip
      fi;
      C_SYS
    };
    /* run_child: "sigaction(SIGURG, &tick, &inherited_urg);" */
    atomic { C_STEP -> c_urg_disp = D_HANDLER; C_SYS };
    /* run_child: "sigprocmask(SIG_UNBLOCK, &urg, &inherited_mask);":
     * nothing was blocked at start */
    /* run_child: "const int parent_fd = pidfd_open_child(parent_pid);" */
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
     * parent_pid) _exit(1); }", and past it notify_child: "if (getppid() !=
     * parent_pid) _exit(1);". One step: the test reads what the handler
     * writes, the call what the parent's death changes, and each may change
     * between the two as well as before or after. */
    atomic {
      C_STEP ->
      if
#ifdef FAULT_THRESHOLD_NE
      /* the fault: "while (count_child != kTicksToLaunch) {" */
      :: count_child != TICKS_TO_LAUNCH ->
#else
      :: count_child < TICKS_TO_LAUNCH ->
#endif
        if
        :: p_st >= S_DEAD -> child_dies(0, 1)
        :: else -> skip
        fi;
        C_SYS;
        goto count_top
      :: else ->
        if
        :: p_st >= S_DEAD -> child_dies(0, 1)
        :: else -> skip
        fi;
        C_SYS
      fi
    };
    /* notify_child: "if (parent_fd >= 0) sent = pidfd_signal_child(parent_fd,
     * SIGINT);" and "if (parent_fd < 0 || (sent != 0 && errno != ESRCH)) {
     * sent = kill(parent_pid, SIGINT); }". One step: a refusal does not
     * depend on the parent, and an ESRCH takes no kill after it. The
     * refusal (ENOSYS from an old kernel, EPERM or ENOSYS from a sandbox's
     * filter) comes where it makes a difference, where the parent may die;
     * a refused pidfd_open ("parent_fd < 0") leads to the same kill. */
    atomic {
      C_STEP ->
      /* notice_after_the_fifth_tick */
      assert(count_child >= TICKS_TO_LAUNCH);
      ok = 0;
      esrch = 0;
      if
      :: fd == T_NONE -> skip
      :: fd == T_STRANGER ->
        /* notice_only_to_the_parent: the pidfd names a stranger */
        assert(false)
      :: fd == T_PARENT && e_kill > 0 -> refused = 1
      :: fd == T_PARENT && p_st == S_GONE -> esrch = 1
      :: fd == T_PARENT && p_st != S_GONE ->
        g_dead_at_notice = (p_st >= S_DEAD);
        int_to_parent(K_NOTICE);
        ok = 1
      fi;
      if
#ifdef FAULT_FALLBACK_ON_ESRCH
      /* the fault: "if (parent_fd < 0 || sent != 0) {" */
      :: fd == T_NONE || refused || esrch ->
#else
      :: fd == T_NONE || refused ->
#endif
#ifdef FAULT_NO_FALLBACK
        skip /* the fault: no kill */
#else
        if
        :: p_st == S_GONE ->
          /* notice_only_to_the_parent: the id may name a stranger. With the
           * pidfd refused, the parent may die and be reaped between the
           * check and the kill (the claim notice_never_to_a_free_id). */
          assert(refused || fd == T_NONE);
          g_notice_to_free_id = 1;
          ok = 0
        :: else ->
          g_dead_at_notice = (p_st >= S_DEAD);
          int_to_parent(K_NOTICE);
          ok = 1
        fi
#endif
      :: else -> skip
      fi;
      C_SYS
    };
    /* notify_child: "if (sent != 0 || getppid() != parent_pid) _exit(1);";
     * run_child: "sigaction(SIGURG, &inherited_urg, nullptr);",
     * "sigprocmask(SIG_SETMASK, &inherited_mask, nullptr);" (nothing was
     * blocked at start) and "execvp(argv[1], &argv[1]);" (a failed start is
     * a command that exits 1). One step: what comes between the check and
     * the exec is, to the others, what comes just after the exec. */
    atomic {
      C_STEP ->
      if
#ifdef FAULT_NO_RECHECK
      /* the fault: "if (sent != 0) _exit(1);" */
      :: !ok -> child_dies(0, 1)
#else
      :: !ok || p_st >= S_DEAD -> child_dies(0, 1)
#endif
      :: else -> skip
      fi;
      /* a pending tick goes with the handler */
      c_urg_disp = D_DFL;
      c_urg_pending = 0;
      /* orphan_never_starts: a notice sent to a dead parent starts nothing */
      assert(!g_dead_at_notice);
      g_started_after_cancel = g_cancel;
      /* start_after_cancel_only_in_a_race: only when the notice merged with
       * the interrupt or came while it was handled (and the cancel's SIGKILL
       * then follows) */
      assert(!g_cancel || g_merged || g_notice_in_cancel);
      c_exec = 1;
      fd = T_NONE; ok = 0; esrch = 0; refused = 0; /* not used again */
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
         c_forced = 0;
         c_urg_pending = 0;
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
       kills > 0 && P_ALIVE -> kills--; g_disturbed = 1; parent_dies(E_KILLED, 0)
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
       left > 0 && P_ALIVE && !p_pending ->
       left--;
       g_disturbed = g_disturbed || sigint_at_start == DEFAULT;
       int_to_parent(K_OUTSIDE)
     }
  :: atomic {
       /* the rescuer: a SIGINT to the process group */
       left > 0 && P_ALIVE && !p_pending ->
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

/* Known to fail, each with its own trail: a command starts after the parent
 * took an interrupt as a cancel; the notice came while that cancel was
 * handled, or merged with the interrupt. The assertion
 * start_after_cancel_only_in_a_race says there is no third way. */
ltl no_start_after_cancel { [] !g_started_after_cancel }
ltl no_start_after_cancel_but_by_merge {
  [] !(g_started_after_cancel && !g_merged)
}
ltl no_start_after_cancel_but_in_the_cancel {
  [] !(g_started_after_cancel && !g_notice_in_cancel)
}
/* Known to fail: the cancel's SIGKILL kills a command that has started.
 * This and the three above hold with GROUP_INTERRUPTS_ONLY. */
ltl cancel_never_kills_command { [] !g_killed_command }
/* The notice always finds the parent's handler in place. Known to fail
 * only where outside SIGURGs alone can take the child to the threshold
 * before the parent has installed it (TICKS=1 with an extra SIGURG stands
 * for five of them at once). */
ltl notice_finds_the_handler { [] !g_notice_unhandled }
/* Known to fail: the parent may die between the child's last check and the
 * notice, which then goes to its zombie: nobody takes it, and the child
 * ends without starting the command (orphan_never_starts). */
ltl orphan_sends_nothing { [] !g_dead_at_notice }
/* Known to fail: with the pidfd refused, the notice's kill goes to the id of
 * a parent that its caller has just reaped. */
ltl notice_never_to_a_free_id { [] !g_notice_to_free_id }
