#include "TBS2_TemplateService_Service.h"

// The user job's run comes with the user job.
void TBS2_TemplateService_Service::TimerRefreshUsers() {}
