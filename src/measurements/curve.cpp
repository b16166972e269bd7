// Curves as the page receives them (JSON).
#include "measurements/curve.h"

namespace tarn {

Json curve_json(const Curve& curve) {
  Json points = Json::array();
  // Each point becomes a two-element [bandwidth, latency] array in the curve's point order;
  // json_number decides how non-finite values are written.
  for (const CurvePoint& p : curve.points) points.push_back(Json::array({json_number(p.bandwidth_gbs), json_number(p.latency_ns)}));
  Json object = Json::object();
  object["ratio"] = curve.ratio;
  object["points"] = std::move(points);
  return object;
}

Json curves_json(const std::vector<Curve>& curves) {
  Json list = Json::array();
  for (const Curve& c : curves) list.push_back(curve_json(c));
  return list;
}

}  // namespace tarn
