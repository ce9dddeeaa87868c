// How many decimals the coordinates of an element need: enough that rounding
// moves no point by more than 1/64 px when the document is drawn at four
// times its own size. The scale from user units to pixels comes from the root's
// size and viewBox and the transforms of the elements around; where it cannot
// be known from the document alone (content reused elsewhere, laid out in
// another element's box, transformed by a style sheet), coordinates keep the
// precision they are written with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "svg/values.h"
#include "svg/xml.h"

namespace crunchwell::svg {

class CoordinatePrecision {
  public:
    // The root's coordinate system; enabled false gives a precision that
    // never rounds (every element keeps the precision it is written with).
    static CoordinatePrecision for_document(const Node& root, bool enabled);

    // The coordinate system of element n, a child of the element this one is for.
    CoordinatePrecision enter(const Node& n) const;

    // How far positions in this element's user space may move; nothing
    // where the scale is unknown.
    std::optional<Rounding> rounding() const { return rounding_; }

  private:
    Matrix to_pixels_{1, 0, 0, 1, 0, 0};
    double size_px_ = 0;
    std::optional<Rounding> rounding_;
    // Ids something refers to: such an element may be drawn elsewhere too.
    std::shared_ptr<const std::unordered_set<std::string>> referenced_;
    // Made for the document: the first enter is the root itself.
    bool at_document_ = false;
};

// For a user space mapped to pixels by to_pixels, in a drawing of
// size_px (the square root of its area in pixels): a tolerance of 1/64 px
// at four times the size (less in drawings smaller than 256 px, where the
// few pixels along an edge that rounding can flip are a larger share of
// the whole), and the fewest decimals whose rounding keeps a point within
// it. Nothing for a mapping that does not stretch by a positive factor.
std::optional<Rounding> rounding_for(const Matrix& to_pixels, double size_px);

// Largest factor by which the linear part of m stretches a distance.
double largest_stretch(const Matrix& m);

// The element's own geometry (points and the plain-number position and size
// attributes of basic shapes) rounded to decimals places. Path data is left
// to rewrite_path_data.
void round_shape_geometry(Node& n, const Rounding& rounding);

// Path data and shape geometry of n and everything in it, each at the
// decimals of its own element (outer: the precision of n's parent, or of the
// document for the root).
void round_coordinates(Node& n, const CoordinatePrecision& outer);

} // namespace crunchwell::svg
