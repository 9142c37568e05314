// The tab "Disciplinary Sanctions": per Factorial account, the active leave types that count as
// disciplinary sanctions (absences_as_sanctions_selected_<n>); the user job disables the
// BioStar 2 users of their holders. A failing element ends only its account's children.
#pragma once

#include "TFactorialPickTree.h"

class TAbsencesAsSanctions : public TFactorialPickTree {
  Q_OBJECT
 public:
  static const Design kDesign;
  explicit TAbsencesAsSanctions(const QString& header, QWidget* parent = nullptr)
      : TFactorialPickTree(kDesign, header, parent) {}
};
