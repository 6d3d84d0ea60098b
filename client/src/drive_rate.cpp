#include "drive_rate.h"

#include <algorithm>

namespace kilnar_cli {
namespace {

constexpr double kShortestSpan = 1.0; // seconds

} // namespace

DriveRate::DriveRate(Seconds window) : window_(window) {}

void DriveRate::add(Seconds at, double sent, std::optional<double> buffered) {
    if (buffered)
        buffered_ = buffered;
    // What is on the disc only grows, whatever the order the two figures were read in.
    double burned = std::max(0.0, sent - buffered_.value_or(0.0));
    if (!samples_.empty())
        burned = std::max(burned, samples_.back().second);
    samples_.emplace_back(at.count(), burned);
    while (samples_.size() > 2 && samples_.back().first - samples_[1].first >= window_.count())
        samples_.pop_front();
}

double DriveRate::onDisc() const {
    return samples_.empty() ? 0.0 : samples_.back().second;
}

std::optional<double> DriveRate::bytesPerSecond() const {
    if (samples_.size() < 2)
        return std::nullopt;
    const double span = samples_.back().first - samples_.front().first;
    if (span < kShortestSpan)
        return std::nullopt;
    return (samples_.back().second - samples_.front().second) / span;
}

std::optional<double> DriveRate::secondsLeft(double total, std::optional<double> nominal) const {
    const double left = std::max(0.0, total - onDisc());
    if (left == 0)
        return 0.0;
    if (const auto rate = bytesPerSecond(); rate && *rate > 0)
        return left / *rate;
    if (nominal && *nominal > 0)
        return left / *nominal;
    return std::nullopt;
}

} // namespace kilnar_cli
