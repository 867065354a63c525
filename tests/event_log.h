#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "stream/tqreader.h"

// The events of `r` until TQ_END, as text: "V<idx>@x,y,z " per vertex
// (absolute; "V<idx> " without `with_pos`), "L<a>-<b> " per segment with a
// '!' after each final end, "?<code> " for anything else.
inline std::string events_of(TQreader& r, bool with_pos = true) {
  std::string s;
  char buf[128];
  for (int32_t e; (e = r.next_event()) != TQ_END;) {
    if (e == TQ_VERTEX) {
      double p[3];
      r.get_pos_d(p, r.v_pos);
      if (with_pos)
        std::snprintf(buf, sizeof buf, "V%d@%g,%g,%g ", r.v_idx, p[0], p[1], p[2]);
      else
        std::snprintf(buf, sizeof buf, "V%d ", r.v_idx);
    } else if (e == TQ_LINE) {
      std::snprintf(buf, sizeof buf, "L%d%s-%d%s ", r.l_idx[0], r.l_final[0] ? "!" : "", r.l_idx[1],
                    r.l_final[1] ? "!" : "");
    } else {
      std::snprintf(buf, sizeof buf, "?%d ", e);
    }
    s += buf;
  }
  return s;
}
