// The local punch store (DDBB.db in the service folder). Its schema and queue operations are
// added with the local store.
#pragma once

class TdmDDBB {
 public:
  TdmDDBB() = default;
};

extern TdmDDBB* dmDDBB;
