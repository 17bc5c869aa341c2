// Points, rectangles and PDF affine matrices (row vectors: p' = p x M).
#pragma once

#include <algorithm>

namespace velmdoc::engine {

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;

  double Width() const { return x1 - x0; }
  double Height() const { return y1 - y0; }
  double CenterX() const { return (x0 + x1) / 2; }
  double CenterY() const { return (y0 + y1) / 2; }
  // A zero width or height counts as empty. Contains includes the edges, but Intersects does not,
  // so rectangles that only touch do not intersect.
  bool Empty() const { return x1 <= x0 || y1 <= y0; }
  bool Contains(Point p) const { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; }
  bool Intersects(const Rect& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
  Rect Union(const Rect& o) const {
    // An empty side is ignored, so a default Rect can seed an accumulating union.
    if (Empty()) return o;
    if (o.Empty()) return *this;
    return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
  }
  Rect Inflated(double d) const { return {x0 - d, y0 - d, x1 + d, y1 + d}; }
};

struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  // The row vector [x y 1] times [[a b 0] [c d 0] [e f 1]].
  Point Apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  // `*this` first, then `o`.
  Matrix Then(const Matrix& o) const {
    // The product this × o, so applying the result equals applying this, then o.
    return {a * o.a + b * o.c, a * o.b + b * o.d,       c * o.a + d * o.c,
            c * o.b + d * o.d, e * o.a + f * o.c + o.e, e * o.b + f * o.d + o.f};
  }
  Matrix Inverse() const {
    double det = a * d - b * c;
    // A singular matrix gives the identity.
    if (det == 0) return {};
    return {d / det, -b / det, -c / det, a / det, (c * f - d * e) / det, (b * e - a * f) / det};
  }
  // The bounding box of `r` after the transformation.
  Rect MapRect(const Rect& r) const {
    // All four corners are needed, since rotation or skew can make any of them extreme: a 90° turn
    // {0,1,-1,0,0,0} maps (0,0,2,1) to (-1,0,0,2).
    Point p[4] = {Apply({r.x0, r.y0}), Apply({r.x1, r.y0}), Apply({r.x0, r.y1}),
                  Apply({r.x1, r.y1})};
    Rect out{p[0].x, p[0].y, p[0].x, p[0].y};
    for (const Point& q : p) {
      out.x0 = std::min(out.x0, q.x);
      out.y0 = std::min(out.y0, q.y);
      out.x1 = std::max(out.x1, q.x);
      out.y1 = std::max(out.y1, q.y);
    }
    return out;
  }
};

}  // namespace velmdoc::engine
