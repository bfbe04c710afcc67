#pragma once

// Fault guard (the counterpart of a structured-exception guard)
//   runGuarded calls fn(data) with SIGSEGV, SIGBUS, SIGILL and SIGFPE turned into a result: 0 when
//   fn returned, otherwise the number of the signal that ended it. The jump back uses
//   sigsetjmp/siglongjmp, so fn must hold no object with a destructor across a call that may fault
//   (such objects are skipped, not destroyed).
//   While at least one guard runs, temporary handlers are in force for the four signals; the first
//   guard saves the handlers it finds and the last one puts them back as they were. A fault on a
//   thread that is not inside a guard goes to the saved handler (a crash reporter's, for instance),
//   or, when that is the default action, ends the process by the signal as it would have.
//   Guards nest; guards on different threads are independent.

namespace zvsys {

int runGuarded(void (*fn)(void *), void *data);

template<typename Fn>
int runGuarded(Fn &&fn)
{
    return runGuarded([](void *f) { (*static_cast<Fn *>(f))(); }, static_cast<void *>(&fn));
}

} // namespace zvsys
