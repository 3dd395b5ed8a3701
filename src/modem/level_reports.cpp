/*
 * Keeps one last-report time per device id, shared by input block levels, transmitted-frame levels
 * and idle output levels; due() both checks an interval and records the report, so a caller told
 * true must send it.
 */
#include "modem/level_reports.h"

namespace modem {

bool LevelReports::input_due(uint32_t device_id, MonotonicTime now) {
    return due(device_id, now, kInputLevelInterval);
}

bool LevelReports::idle_output_due(uint32_t device_id, MonotonicTime now) {
    return due(device_id, now, kIdleOutputInterval);
}

void LevelReports::sent(uint32_t device_id, MonotonicTime now) {
    sent_.insert_or_assign(device_id, now);
}

std::optional<MonotonicTime> LevelReports::last_sent(uint32_t device_id) const {
    auto found = sent_.find(device_id);
    if (found == sent_.end()) return std::nullopt;
    return found->second;
}

bool LevelReports::due(uint32_t device_id, MonotonicTime now, MonotonicClock::duration interval) {
    // try_emplace stores `now` on first sight, so a device's first check is always due.
    auto [last, first] = sent_.try_emplace(device_id, now);
    if (!first && now - last->second < interval) return false;
    last->second = now;
    return true;
}

}  // namespace modem
