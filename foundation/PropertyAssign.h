#pragma once

// Stores value in member when it differs; returns whether it changed, so the
// caller emits its change signal only on a real change.
template <typename T>
bool assignIfChanged(T &member, const T &value)
{
    if (member == value)
        return false;
    member = value;
    return true;
}
