// The one notice that the process's local time zone is not Taiwan's.
#pragma once

namespace pos::zone_notice {

// At the first call in a process: a UserWarning when the local UTC offset now is not +08:00.
// Time stamps are read as local times, so the same ticks give other bars and other trades in
// another zone; the rule stays, but it is said once instead of guessed.
void warn_once_if_not_taipei();

} // namespace pos::zone_notice
