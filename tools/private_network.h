// The guard every program here keeps before it starts a client: its network
// namespace must hold loopback and nothing else.
#pragma once

#include <net/if.h>

#include <string>

// Empty when this process's namespace holds only "lo", else what else is there.
inline std::string links_besides_lo() {
    std::string others;
    struct if_nameindex *links = if_nameindex();
    if (!links) return "cannot list the network links";
    for (struct if_nameindex *link = links; link->if_index != 0; ++link)
        if (std::string(link->if_name) != "lo") others += std::string(" ") + link->if_name;
    if_freenameindex(links);
    return others;
}
