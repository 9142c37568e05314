// The tab "Filter Employees by Locations": per Factorial account, the locations whose employees
// the user job brings into BioStar 2 (locations_selected_<n>), and the Boolean
// CB_locationname_to_biostarusergroups that names BioStar 2 user groups after the location.
// A failing element ends only its account's children.
#pragma once

#include "TFactorialPickTree.h"

class TLocationLBI : public TFactorialPickTree {
  Q_OBJECT
 public:
  static const Design kDesign;
  explicit TLocationLBI(const QString& header, QWidget* parent = nullptr) : TFactorialPickTree(kDesign, header, parent) {}
};
