#!/usr/bin/env python3
"""The faults that model/check.sh --faults seeds into the model.

Usage: model/faults.py list
       model/faults.py seed NAME model/handshake.pml OUT
       model/faults.py check model/handshake.pml

Each fault is a mistake that src/ could make, written as the edits it makes
to handshake.pml, with the search that must reject it ("-" for the
assertions, breadth first, so that the counterexample is the shortest; or a
claim) and the property that does. "list" prints one line per fault for
check.sh, its fields separated by tabs: name, search, property, the spin
flags of its build ("-" for none) and the fault as src/ would have it. "seed"
writes the model with one fault seeded. "check" fails unless every edit
still finds its text in the model exactly once, so that a change to the
model cannot leave a fault behind unseen.
"""
import sys


class Fault:
    def __init__(self, name, search, prop, src, edits, flags=""):
        self.name = name
        self.search = search
        self.prop = prop
        self.src = src  # the fault, as src/ would have it
        self.edits = edits  # (text of the model, what replaces it)
        self.flags = flags


FAULTS = [
    Fault("TICK_UNBLOCKED", "-", "no_signal_to_reaped_child",
          'run_parent: "if (!reaped_parent) kill(forked_pid_parent, SIGURG);"'
          " with SIGINT not blocked around it",
          [("""      if
      :: !reaped_parent ->
        no_signal_to_reaped_child(c_st != S_GONE);
        parent_signals_only_its_child(child_pid_set);
        urg_to_child()
      :: else -> skip
      fi;
      P_SYS
    };
""", """      if
      :: !reaped_parent -> P_SYS
      :: else -> P_SYS; goto sleep_top
      fi
    };
    atomic {
      P_STEP ->
      no_signal_to_reaped_child(c_st != S_GONE);
      parent_signals_only_its_child(child_pid_set);
      urg_to_child();
      P_SYS
    };
""")]),
    Fault("PID_AFTER_HANDLER", "-", "parent_signals_only_its_child",
          'run_parent: "forked_pid_parent = child_pid;" after the install',
          [("""      P_STEP ->
      child_pid_set = 1;
      ignoring_parent = (p_disp == D_IGN);
      p_disp = D_HANDLER;
      p_sleep = SL_TOP; /* before the first pass, as at the top of one */
      P_SYS
    };
""", """      P_STEP ->
      ignoring_parent = (p_disp == D_IGN);
      p_disp = D_HANDLER;
      p_sleep = SL_TOP;
      P_SYS
    };
    atomic { P_STEP -> child_pid_set = 1; P_USER };
""")]),
    Fault("NO_STALE_RETURN", "-", "no_child_only_on_an_interrupt",
          'catcher_parent: "else if (ignoring_parent) { ... return; }", the'
          " late notice taken as an interrupt",
          [("""           :: !ignoring_parent && late && from_child -> /* the late notice */
""", """           :: false ->
""")]),
    Fault("LATE_NOT_CLEARED", "-", "reused_id_interrupts",
          'catcher_parent: no "late_notice_parent = 0;", so that every SIGINT'
          " from the child's id after a cancel is ignored, as the branch"
          ' "reaped_parent && from_child && !launched_parent" did',
          [("""         late = late_notice_parent;
         late_notice_parent = 0;
""", """         late = late_notice_parent;
""")]),
    Fault("PENDING_AFTER_REAP", "-", "reused_id_interrupts",
          'catcher_parent: "if (sigpending(&pending) == 0 && ...) {'
          ' late_notice_parent = 1; }" once waitpid has reaped the child,'
          " not before: a process that takes the freed id in between and"
          " sends SIGINT is ignored as the late notice",
          [("""         p_st == S_RUN && c_st == S_DEAD ->
         if
         :: p_pending || p_tpending -> late_notice_parent = 1
         :: else -> skip
         fi
       };
""", """         p_st == S_RUN && c_st == S_DEAD -> skip
       };
"""), ("""         p_st == S_RUN ->
         if
         :: ignoring_parent ->""", """         p_st == S_RUN ->
         if
         :: cancelling && (p_pending || p_tpending) -> late_notice_parent = 1
         :: else -> skip
         fi;
         if
         :: ignoring_parent ->""")]),
    Fault("LATE_AFTER_LAUNCH", "-", "stale_return_only_for_the_notice",
          'catcher_parent: "if (sigpending(&pending) == 0 && ...) {'
          ' late_notice_parent = 1; }" before any reap, not only a cancel\'s',
          [("""         :: else ->
           c_st = S_GONE;
           reaped_parent = 1;
""", """         :: else ->
           if
           :: p_pending || p_tpending -> late_notice_parent = 1
           :: else -> skip
           fi;
           c_st = S_GONE;
           reaped_parent = 1;
""")]),
    Fault("EXIT_ANY_STATUS", "-", "exit_status_is_one_or_the_commands",
          'catcher_parent: "_exit(WEXITSTATUS(status));" whatever the status',
          [(":: !c_signaled ->", ":: true ->")]),
    Fault("THRESHOLD_NE", "launches", "launches",
          'run_child: "while (count_child != kTicksToLaunch) {"',
          [(":: count_child < TICKS ->", ":: count_child != TICKS ->")]),
    Fault("DOUBLE_COUNT", "-", "notice_after_five_ticks",
          'catcher_child: "count_child = count_child + 2;"',
          [(":: count_child < COUNT_MAX -> count_child++",
            ":: count_child < COUNT_MAX -> count_child = count_child + 2")]),
    Fault("SIGCHLD_IGNORED", "-", "no_signal_to_reaped_child",
          'main: no "signal(SIGCHLD, SIG_DFL);", so that an ignored SIGCHLD'
          " makes the kernel reap the child at once",
          [("""  c_exit_code = code;
  c_st = S_DEAD
""", """  c_exit_code = code;
  c_st = S_GONE
""")]),
    Fault("NO_RECHECK", "-", "orphan_never_starts",
          'send_notice_child: "if (sent != 0) _exit(1);"',
          [(":: !ok || p_st >= S_DEAD -> g_orphan_exit = (p_st >= S_DEAD); child_dies(0, 1)",
            ":: !ok -> child_dies(0, 1)")]),
    Fault("FALLBACK_ON_ESRCH", "-", "notice_only_to_the_parent",
          'send_notice_child: "if (parent_fd < 0 || sent != 0) {"',
          [(":: fd == T_PARENT && p_st == S_GONE -> skip /* ESRCH */",
            ":: fd == T_PARENT && p_st == S_GONE -> fd = T_NONE /* then the kill */")]),
    Fault("KILL_ONLY", "-", "notice_only_to_the_parent",
          'send_notice_child: "sent = kill(parent_pid, SIGINT);" alone, never the pidfd',
          [("""      if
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
""", """      if
      :: true ->
""")]),
    Fault("NO_FALLBACK", "launches", "launches",
          'send_notice_child: no "sent = kill(parent_pid, SIGINT);"',
          [(":: fd == T_NONE || refused ->", ":: false ->")]),
    Fault("LOST_BEAT", "-", "beat_due_never_lost",
          'sleep_parent: "resume_parent(due, false);" for every sleep that'
          " ran out with the heartbeat resumed, the instant not compared: a"
          " sleep that ran out before the signal was taken loses its beat",
          [(""":: (cut && resumed_parent && !ignored_first_parent) ||
         (!cut && resumed_parent && taken_reached) -> /* its own cut, or ran out: a beat at once */""", """:: (cut && resumed_parent && !ignored_first_parent) ->"""),
           (""":: (cut && resumed_parent && ignored_first_parent) ||
         (!cut && resumed_parent && !taken_reached) -> /* a second after the death */""", """:: (cut && resumed_parent && ignored_first_parent) ||
         (!cut && resumed_parent) ->""")]),
    Fault("GRID", "first_beat_a_second_after_the_death",
          "first_beat_a_second_after_the_death",
          'sleep_parent: "resume_parent(due, true); break;" for every sleep'
          " that ran out with the heartbeat resumed, the instant not compared",
          [(""":: (cut && resumed_parent && !ignored_first_parent) ||
         (!cut && resumed_parent && taken_reached) -> /* its own cut, or ran out: a beat at once */""", """:: (cut && resumed_parent && !ignored_first_parent) ||
         (!cut && resumed_parent) ->"""),
           (""":: (cut && resumed_parent && ignored_first_parent) ||
         (!cut && resumed_parent && !taken_reached) -> /* a second after the death */""", """:: (cut && resumed_parent && ignored_first_parent) ->""")]),
    Fault("STALE_CUT", "first_beat_a_second_after_the_death",
          "first_beat_a_second_after_the_death",
          'sleep_parent: "resume_parent(due, true); break;" for every cut'
          " sleep, whoever cut it, as the stale \"cut\" of an ignored"
          " interrupt did",
          [(""":: (cut && resumed_parent && !ignored_first_parent) ||
         (!cut && resumed_parent && taken_reached) -> /* its own cut, or ran out: a beat at once */""", """:: (cut && resumed_parent) ||
         (!cut && resumed_parent && taken_reached) ->"""),
           (""":: (cut && resumed_parent && ignored_first_parent) ||
         (!cut && resumed_parent && !taken_reached) -> /* a second after the death */""", """:: (!cut && resumed_parent && !taken_reached) ->""")]),
    Fault("PATH_TWO", "-", "heartbeat_on_fresh_grid",
          'sleep_parent: "else if (reached(*due, now)) break;" without "if'
          ' (resumed_parent != 0) continue;", leaving with the heartbeat'
          ' resumed as "if (!written) break;" did: a notice taken at the top'
          " after an ignored interrupt's cut gets a beat at once",
          [(""":: !written && (p_sleep == SL_TOP || p_sleep == SL_TOP_LATE) && resumed_parent ->
        P_USER; goto sleep_top /* passed, a signal since the top: the top takes it */
      :: !written && (p_sleep == SL_TOP || p_sleep == SL_TOP_LATE) && !resumed_parent ->""",
             """:: !written && (p_sleep == SL_TOP || p_sleep == SL_TOP_LATE) ->""")]),
    Fault("TOP_BY_INSTANT", "-", "one_beat_at_once",
          'sleep_parent: "if (resumed_parent != 0) resume_parent(due,'
          ' reached(*due, taken));", the top deciding by the instant alone: a'
          " signal taken in the write or the tick, past the next beat's time,"
          " gives a beat at once after the one it held up",
          [(""":: resumed_parent -> resume_parent_later()
      :: else -> beat_due_never_lost(g_beat != G_AT_ONCE); p_sleep = SL_TOP
      fi;""", """:: resumed_parent && taken_reached -> resume_parent_at_once(); P_USER; goto beat
      :: resumed_parent && !taken_reached -> resume_parent_later()
      :: else -> beat_due_never_lost(g_beat != G_AT_ONCE); p_sleep = SL_TOP
      fi;""")]),
    Fault("AFRESH_AFTER_RESUME", "-", "heartbeat_on_fresh_grid",
          'sleep_parent: "if (nearly_reached(*due, now, kAfreshNsec)) { ... }"'
          " on every pass, not only the one just written: the grid a second"
          " after the death, once that second has passed, starts afresh again",
          [(":: written && (p_sleep == SL_TOP || p_sleep == SL_TOP_LATE) -> /* passed or near: afresh */",
            ":: (p_sleep == SL_TOP || p_sleep == SL_TOP_LATE) ->"),
           (":: written && p_sleep == SL_TOP -> /* far enough ahead: kept */",
            ":: p_sleep == SL_TOP ->"),
           (":: !written && (p_sleep == SL_TOP || p_sleep == SL_TOP_LATE) && resumed_parent ->",
            ":: false ->"),
           (":: !written && (p_sleep == SL_TOP || p_sleep == SL_TOP_LATE) && !resumed_parent ->",
            ":: false ->"),
           (":: !written && p_sleep == SL_TOP -> /* ahead */",
            ":: false ->")]),
    Fault("CUT_BY_IGNORED", "first_beat_a_second_after_the_death",
          "first_beat_a_second_after_the_death",
          'catcher_parent as it was: no "if (ignoring_parent) { ...'
          ' sigaction(SIGINT, &ignored, nullptr); }" once the command ended'
          " by a signal, so that an ignored interrupt cuts the sleep begun"
          " after the notice",
          [("""         :: ignoring_parent ->
           p_disp = D_IGN; p_pending = 0; p_kind = K_NONE; p_tpending = 0
""", """         :: ignoring_parent -> skip
""")]),
    Fault("DEFAULT_AFTER_DEATH", "-", "ignored_start_never_killed_by_sigint",
          'catcher_parent: "ignored.sa_handler = SIG_DFL;" once the command'
          " ended by a signal, where SIGINT was ignored at start",
          [("""         :: ignoring_parent ->
           p_disp = D_IGN; p_pending = 0; p_kind = K_NONE; p_tpending = 0
""", """         :: ignoring_parent ->
           /* a pending SIGINT stays, and acts on the return */
           p_disp = D_DFL;
           if
           :: p_pending || p_tpending -> sigint_kills_parent()
           :: else -> skip
           fi
""")]),
    Fault("NO_DEATH_SIGNAL", "command_dies_with_the_launcher",
          "command_dies_with_the_launcher",
          'run_child: "prctl(PR_SET_PDEATHSIG, 0UL);" before the exec, the'
          " caller's signal not put back",
          [("""      /* the caller's, or none */
      c_death_signal = death_signal;""", """      c_death_signal = 0;""")],
          "-DDEATH_SIGNAL"),
    Fault("OLD_DEATH_SIGNAL", "-", "orphan_never_answers",
          'run_child: "if (death_signal != 0) { prctl(PR_SET_PDEATHSIG,'
          ' static_cast<unsigned long>(death_signal)); }" at its head, none'
          " before the exec: the caller's signal, or none, during the"
          " handshake, so that an orphan's handler still answers",
          [("c_death_signal = 1; /* SIGKILL, until the exec */",
            "c_death_signal = death_signal;"),
           ("""      /* the caller's, or none */
      c_death_signal = death_signal;""", "")]),
    Fault("NO_RESTORE", "-", "command_gets_the_callers_death_signal",
          'run_child: no "prctl(PR_SET_PDEATHSIG, static_cast<unsigned'
          ' long>(death_signal));" before the exec: the command keeps the'
          " child's SIGKILL",
          [("""      /* the caller's, or none */
      c_death_signal = death_signal;""", "")]),
    Fault("PRCTL_AFTER_CHECKS", "orphan_killed_by_sigkill", "orphan_killed_by_sigkill",
          'run_child: "prctl(PR_SET_PDEATHSIG, static_cast<unsigned'
          ' long>(SIGKILL));" after the getppid checks, not before: a parent'
          " that dies in between leaves the orphan no signal, and the count"
          " loop's check ends it with status 1",
          [("""      c_death_signal = 1; /* SIGKILL, until the exec */
      if
      :: outside_namespace || p_st >= S_DEAD -> child_dies(0, 1) /* it ends */
      :: else -> skip
      fi;
      C_SYS
    };
""", """      if
      :: outside_namespace || p_st >= S_DEAD -> child_dies(0, 1)
      :: else -> skip
      fi;
      C_SYS
    };
    atomic { /* run_child: the prctl, after the checks */ C_STEP -> c_death_signal = 1; C_SYS };
""")]),
]


def seeded(fault, text):
    for old, new in fault.edits:
        count = text.count(old)
        if count != 1:
            raise ValueError(f"{fault.name}: found {count} times, not once: "
                             f"{old.strip().splitlines()[0]}")
        text = text.replace(old, new)
    return text


def main():
    args = sys.argv[1:]
    if args == ["list"]:
        for fault in FAULTS:
            print("\t".join((fault.name, fault.search, fault.prop,
                             fault.flags or "-", fault.src)))
    elif len(args) == 4 and args[0] == "seed":
        with open(args[2], encoding="utf-8") as model:
            text = model.read()
        fault = next((f for f in FAULTS if f.name == args[1]), None)
        if fault is None:
            sys.exit(f"faults.py: no fault {args[1]}")
        with open(args[3], "w", encoding="utf-8") as out:
            out.write(seeded(fault, text))
    elif len(args) == 2 and args[0] == "check":
        with open(args[1], encoding="utf-8") as model:
            text = model.read()
        broken = []
        for fault in FAULTS:
            try:
                seeded(fault, text)
            except ValueError as error:
                broken.append(str(error))
        for line in broken:
            print(line)
        print(f"{len(FAULTS) - len(broken)} of {len(FAULTS)} faults apply to the model")
        sys.exit(1 if broken else 0)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
