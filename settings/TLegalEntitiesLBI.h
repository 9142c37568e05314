// The tab "Filter Employees by Legal Entities": per Factorial account, the legal entities whose
// employees the user job brings into BioStar 2 (legal_entities_selected_<n>), and the Boolean
// CB_legalentityname_to_biostarusergroups that names BioStar 2 user groups after the legal
// entity. A failing element ends the whole upload; after an incomplete upload the tree stores
// no change until the next complete one.
#pragma once

#include "TFactorialPickTree.h"

class TLegalEntitiesLBI : public TFactorialPickTree {
  Q_OBJECT
 public:
  static const Design kDesign;
  explicit TLegalEntitiesLBI(const QString& header, QWidget* parent = nullptr)
      : TFactorialPickTree(kDesign, header, parent) {}
};
