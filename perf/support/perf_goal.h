#pragma once
// The word every benchmark prints beside a goal it states.
namespace tarn::perf {

inline const char* verdict(bool met) { return met ? "met" : "missed"; }

}  // namespace tarn::perf
