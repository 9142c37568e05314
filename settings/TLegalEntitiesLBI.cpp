/*
 * Supplies the pick tree's values for legal entities, matched to Design's fields by position, with
 * strict handling on.
 */
#include "TLegalEntitiesLBI.h"

const TFactorialPickTree::Design TLegalEntitiesLBI::kDesign{
    "TLegalEntitiesLBI",
    "endpoint_legal_entities",
    "",
    "legal_name",
    "legal_entities_selected_",
    "CB_legalentityname_to_biostarusergroups",
    "Assign \"Legal Entity Names\" on \"Biostar User Groups\"",
    "ERROR getLegalEntities:",
    true,
};
