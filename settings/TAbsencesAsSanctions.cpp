/*
 * Fills in the design record that makes the shared pick tree list active leave types per Factorial
 * account.
 */
#include "TAbsencesAsSanctions.h"

const TFactorialPickTree::Design TAbsencesAsSanctions::kDesign{
    "TAbsencesAsSanctions",
    "endpoint_timeoff_leave_types",
    "?active=true",
    "translated_name",
    "absences_as_sanctions_selected_",
    nullptr,
    nullptr,
    "ERROR Selecting \"Absences as Disciplinary Sanctions\":",
    false,
};
