// The client of the numbered further REST endpoints. Its call is added with the punch job.
#pragma once

class TDM_apiOTHER {
 public:
  TDM_apiOTHER() = default;
};

extern TDM_apiOTHER* DM_apiOTHER;
