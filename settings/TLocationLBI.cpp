/*
 * Supplies the constant that sets up the shared pick tree for locations: names, captions, flag.
 */
#include "TLocationLBI.h"

const TFactorialPickTree::Design TLocationLBI::kDesign{
    "TLocationLBI",
    "endpoint_locations",
    "",
    "name",
    "locations_selected_",
    "CB_locationname_to_biostarusergroups",
    "Assign \"Location Names\" on \"Biostar User Groups\"",
    "ERROR getLocations:",
    false,
};
